#pragma once

// System-call boundary of the channel fault tests: the binary is linked with
// -Wl,--wrap=<call>, so the channel's calls land here. An AF_CAN socket becomes
// one end of a SOCK_SEQPACKET pair (the test holds the other end as the bus),
// interface names starting with "fake" resolve to the loopback link (virtual,
// up), and each call can be scripted to fail. Only the fake socket is touched;
// every other descriptor goes to the real call.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

struct mmsghdr;
struct pollfd;

namespace ruvo::hal::fake {

struct OptionCall {
    int level;
    int option;
    std::uint32_t value;
};

// Hooks return nullopt to let the real call run.
using WriteHook = std::function<std::optional<ssize_t>(const void* buffer, std::size_t size)>;
using RecvHook = std::function<std::optional<int>(int fd, mmsghdr* msgs, unsigned vlen, int flags)>;
using PollHook = std::function<std::optional<int>(pollfd* fds, unsigned nfds, int timeout)>;
using SleepHook = std::function<std::optional<int>(const timespec* request, timespec* remaining)>;
// Answers one route-netlink request (the bytes sent) with the datagram the
// kernel would send back; nullopt lets the real kernel answer.
using NetlinkHook = std::function<std::optional<std::vector<std::uint8_t>>(const std::vector<std::uint8_t>& request)>;

// Clears hooks, scripted failures and records; closes the last pair's peer end.
void reset();

void setWriteHook(WriteHook hook);
void setRecvHook(RecvHook hook);   // runs on the receive thread
void setPollHook(PollHook hook);   // main wait (two descriptors) and the pause (one)
void setSleepHook(SleepHook hook);
void setNetlinkHook(NetlinkHook hook);  // needs --wrap=sendto,--wrap=recvmsg

// errno for the next socket / eventfd / bind call on the fake socket; 0: succeed.
void failSocket(int errnum);
void failEventfd(int errnum);
void failBind(int errnum);
// errno for setsockopt of this option on the fake socket.
void failOption(int level, int option, int errnum);
// if_nametoindex answers 0 for `name` from its `fromCall`-th call on (1-based).
void vanishInterface(const char* name, int fromCall);

int peer();                         // the test's end of the current pair
int canSocket();                    // the channel's end, -1 before socket()
std::vector<OptionCall> options();  // setsockopt calls on the fake socket, in order
int boundIndex();                   // can_ifindex of the last bind
unsigned loopbackIndex();
int socketCalls();
std::vector<timespec> sleeps();     // requests nanosleep was called with

// Real calls, for hooks that pass through with a change.
int realRecvmmsg(int fd, mmsghdr* msgs, unsigned vlen, int flags);
int realPoll(pollfd* fds, unsigned nfds, int timeout);

}  // namespace ruvo::hal::fake
