/*
 * Stands behind the linker's --wrap of socket, setsockopt, bind, if_nametoindex, eventfd, write,
 * recvmmsg, poll, nanosleep, sendto and recvmsg, answering each call from a script or passing it
 * to its __real_ counterpart. All scripting lives in one process-wide State guarded by a mutex.
 * The test-facing setters and readers write and read that State, and the __wrap_ functions consult
 * it. An AF_CAN socket() creates a Unix SEQPACKET pair and publishes one end as canFd. Later calls
 * recognise that descriptor through isFake, and only on it do they apply scripted failures, option
 * logging and most hooks. The scripted settings persist until reset.
 */
#include "tests/hal/fake_can_socket.h"

#include <errno.h>
#include <linux/can.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

extern "C" {
int __real_socket(int domain, int type, int protocol);
int __real_setsockopt(int fd, int level, int option, const void* value, socklen_t length);
int __real_bind(int fd, const struct sockaddr* address, socklen_t length);
unsigned __real_if_nametoindex(const char* name);
int __real_eventfd(unsigned initial, int flags);
ssize_t __real_write(int fd, const void* buffer, size_t size);
int __real_recvmmsg(int fd, struct mmsghdr* msgs, unsigned vlen, int flags, struct timespec* timeout);
int __real_poll(struct pollfd* fds, nfds_t nfds, int timeout);
int __real_nanosleep(const struct timespec* request, struct timespec* remaining);
ssize_t __real_sendto(int fd, const void* buffer, size_t size, int flags, const struct sockaddr* address,
                      socklen_t length);
ssize_t __real_recvmsg(int fd, struct msghdr* message, int flags);
}

namespace ruvo::hal::fake {
namespace {

// Shared by every wrapper and test function; every field except canFd is read and written only
// with the mutex held.
struct State {
    std::mutex mutex;
    // Atomic so isFake and canSocket can read it from any thread without the mutex; -1 means no
    // fake socket exists.
    std::atomic<int> canFd{-1};
    int peerFd = -1;
    int socketErrno = 0;
    int eventfdErrno = 0;
    int bindErrno = 0;
    // Holds the can_ifindex of the last bind that passed the length and family checks, and is
    // stored even when bindErrno then fails the call.
    int boundIndex = 0;
    int socketCalls = 0;
    struct FailedOption {
        int level, option, errnum;
    };
    std::vector<FailedOption> failedOptions;
    std::vector<OptionCall> options;
    std::string vanishingName;
    // vanishFrom is the 1-based call count from which if_nametoindex answers 0 for vanishingName;
    // nameCalls counts only calls for that name.
    int vanishFrom = 0;
    int nameCalls = 0;
    std::vector<timespec> sleeps;
    WriteHook writeHook;
    RecvHook recvHook;
    PollHook pollHook;
    SleepHook sleepHook;
    NetlinkHook netlinkHook;
    std::map<int, std::vector<std::uint8_t>> netlinkAnswers;  // by descriptor, until received
};

State& state() {
    static State instance;
    return instance;
}

// Copies the hook under the mutex so the wrapper runs the copy without the lock held; a hook may
// then call peer(), options() or other locking functions without deadlocking the non-recursive
// std::mutex.
template <typename Hook>
Hook copyHook(const Hook& hook) {
    std::lock_guard lock{state().mutex};
    return hook;
}

bool isFake(int fd) { return fd >= 0 && fd == state().canFd.load(); }

}  // namespace

// Only the test's peer end is closed; canFd is just set to -1, after which isFake no longer
// matches the old descriptor.
void reset() {
    State& s = state();
    std::lock_guard lock{s.mutex};
    if (s.peerFd >= 0) ::close(s.peerFd);
    s.peerFd = -1;
    s.canFd = -1;
    s.socketErrno = s.eventfdErrno = s.bindErrno = s.boundIndex = s.socketCalls = 0;
    s.failedOptions.clear();
    s.options.clear();
    s.vanishingName.clear();
    s.vanishFrom = s.nameCalls = 0;
    s.sleeps.clear();
    s.writeHook = nullptr;
    s.recvHook = nullptr;
    s.pollHook = nullptr;
    s.sleepHook = nullptr;
    s.netlinkHook = nullptr;
    s.netlinkAnswers.clear();
}

void setWriteHook(WriteHook hook) {
    std::lock_guard lock{state().mutex};
    state().writeHook = std::move(hook);
}
void setRecvHook(RecvHook hook) {
    std::lock_guard lock{state().mutex};
    state().recvHook = std::move(hook);
}
void setPollHook(PollHook hook) {
    std::lock_guard lock{state().mutex};
    state().pollHook = std::move(hook);
}
void setSleepHook(SleepHook hook) {
    std::lock_guard lock{state().mutex};
    state().sleepHook = std::move(hook);
}
void setNetlinkHook(NetlinkHook hook) {
    std::lock_guard lock{state().mutex};
    state().netlinkHook = std::move(hook);
}
// The errno stays until reset or a call with 0, so each AF_CAN socket() until then fails.
void failSocket(int errnum) {
    std::lock_guard lock{state().mutex};
    state().socketErrno = errnum;
}
// Applies to every eventfd() call in the process, not only calls tied to the fake socket.
void failEventfd(int errnum) {
    std::lock_guard lock{state().mutex};
    state().eventfdErrno = errnum;
}
void failBind(int errnum) {
    std::lock_guard lock{state().mutex};
    state().bindErrno = errnum;
}
void failOption(int level, int option, int errnum) {
    std::lock_guard lock{state().mutex};
    state().failedOptions.push_back({level, option, errnum});
}
void vanishInterface(const char* name, int fromCall) {
    std::lock_guard lock{state().mutex};
    state().vanishingName = name;
    state().vanishFrom = fromCall;
}
int peer() {
    std::lock_guard lock{state().mutex};
    return state().peerFd;
}
int canSocket() { return state().canFd.load(); }
std::vector<OptionCall> options() {
    std::lock_guard lock{state().mutex};
    return state().options;
}
int boundIndex() {
    std::lock_guard lock{state().mutex};
    return state().boundIndex;
}
unsigned loopbackIndex() { return __real_if_nametoindex("lo"); }
int socketCalls() {
    std::lock_guard lock{state().mutex};
    return state().socketCalls;
}
std::vector<timespec> sleeps() {
    std::lock_guard lock{state().mutex};
    return state().sleeps;
}
int realRecvmmsg(int fd, mmsghdr* msgs, unsigned vlen, int flags) {
    return __real_recvmmsg(fd, msgs, vlen, flags, nullptr);
}
int realPoll(pollfd* fds, unsigned nfds, int timeout) { return __real_poll(fds, nfds, timeout); }

}  // namespace ruvo::hal::fake

using namespace ruvo::hal::fake;

extern "C" {

int __wrap_socket(int domain, int type, int protocol) {
    if (domain != AF_CAN) return __real_socket(domain, type, protocol);
    State& s = state();
    std::lock_guard lock{s.mutex};
    ++s.socketCalls;
    if (s.socketErrno != 0) {
        errno = s.socketErrno;
        return -1;
    }
    // SEQPACKET keeps message boundaries, so each write on one end arrives as one record on the
    // other.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) return -1;
    // A new AF_CAN socket replaces the old pair: the old peer is closed and canFd moves to the new
    // end, so the old channel end stops being fake.
    if (s.peerFd >= 0) ::close(s.peerFd);
    s.peerFd = pair[1];
    s.canFd = pair[0];
    return pair[0];
}

int __wrap_setsockopt(int fd, int level, int option, const void* value, socklen_t length) {
    if (!isFake(fd)) return __real_setsockopt(fd, level, option, value, length);
    State& s = state();
    std::lock_guard lock{s.mutex};
    // Records up to the first four bytes of the value; with a shorter value, the remaining bytes
    // of number stay zero.
    std::uint32_t number = 0;
    std::memcpy(&number, value, length < sizeof number ? length : sizeof number);
    s.options.push_back({level, option, number});
    for (const auto& failed : s.failedOptions) {
        if (failed.level == level && failed.option == option) {
            errno = failed.errnum;
            return -1;
        }
    }
    // Options are recorded before the failure check, so options() also lists failed attempts;
    // without a scripted failure, only four-byte values pass, and length 8 gets EINVAL.
    return length == 4 ? 0 : (errno = EINVAL, -1);
}

int __wrap_bind(int fd, const struct sockaddr* address, socklen_t length) {
    if (!isFake(fd)) return __real_bind(fd, address, length);
    State& s = state();
    std::lock_guard lock{s.mutex};
    if (length != sizeof(sockaddr_can) || reinterpret_cast<const sockaddr_can*>(address)->can_family != AF_CAN) {
        errno = EINVAL;
        return -1;
    }
    s.boundIndex = reinterpret_cast<const sockaddr_can*>(address)->can_ifindex;
    if (s.bindErrno != 0) {
        errno = s.bindErrno;
        return -1;
    }
    return 0;
}

unsigned __wrap_if_nametoindex(const char* name) {
    State& s = state();
    {
        std::lock_guard lock{s.mutex};
        // Short-circuit order means nameCalls grows only for the vanishing name: with
        // vanishInterface("fake0", 2), the first call counts 1 and resolves normally, while the
        // second and every later call answer 0.
        if (!s.vanishingName.empty() && s.vanishingName == name && ++s.nameCalls >= s.vanishFrom) return 0;
    }
    // Names starting with "fake" or "gone" resolve to the loopback index, so the channel finds an
    // existing link without a CAN device.
    if (std::strncmp(name, "fake", 4) == 0 || std::strncmp(name, "gone", 4) == 0) return __real_if_nametoindex("lo");
    return __real_if_nametoindex(name);
}

int __wrap_eventfd(unsigned initial, int flags) {
    {
        std::lock_guard lock{state().mutex};
        if (state().eventfdErrno != 0) {
            errno = state().eventfdErrno;
            return -1;
        }
    }
    return __real_eventfd(initial, flags);
}

ssize_t __wrap_write(int fd, const void* buffer, size_t size) {
    if (isFake(fd)) {
        if (auto hook = copyHook(state().writeHook)) {
            if (auto result = hook(buffer, size)) return *result;
        }
    }
    return __real_write(fd, buffer, size);
}

int __wrap_recvmmsg(int fd, struct mmsghdr* msgs, unsigned vlen, int flags, struct timespec* timeout) {
    if (isFake(fd)) {
        if (auto hook = copyHook(state().recvHook)) {
            if (auto result = hook(fd, msgs, vlen, flags)) return *result;
        }
    }
    return __real_recvmmsg(fd, msgs, vlen, flags, timeout);
}

// The hook sees two kinds of wait: a two-entry poll whose first entry is the fake socket, and any
// one-entry poll with a 100 ms timeout, whatever its descriptor.
int __wrap_poll(struct pollfd* fds, nfds_t nfds, int timeout) {
    const bool mainWait = nfds == 2 && isFake(fds[0].fd);
    const bool pause = nfds == 1 && timeout == 100;
    if (mainWait || pause) {
        if (auto hook = copyHook(state().pollHook)) {
            if (auto result = hook(fds, static_cast<unsigned>(nfds), timeout)) return *result;
        }
    }
    return __real_poll(fds, nfds, timeout);
}

// Every request is recorded, even when the sleep hook then answers instead of the real sleep.
int __wrap_nanosleep(const struct timespec* request, struct timespec* remaining) {
    {
        std::lock_guard lock{state().mutex};
        state().sleeps.push_back(*request);
    }
    if (auto hook = copyHook(state().sleepHook)) {
        if (auto result = hook(request, remaining)) return *result;
    }
    return __real_nanosleep(request, remaining);
}

ssize_t __wrap_sendto(int fd, const void* buffer, size_t size, int flags, const struct sockaddr* address,
                      socklen_t length) {
    if (address != nullptr && address->sa_family == AF_NETLINK) {
        if (auto hook = copyHook(state().netlinkHook)) {
            const auto* bytes = static_cast<const std::uint8_t*>(buffer);
            if (auto answer = hook(std::vector<std::uint8_t>(bytes, bytes + size))) {
                std::lock_guard lock{state().mutex};
                // The answer waits for the next recvmsg on this descriptor and replaces any unread
                // one; the full size is reported as sent, and nothing reaches the kernel.
                state().netlinkAnswers[fd] = std::move(*answer);
                return static_cast<ssize_t>(size);
            }
        }
    }
    return __real_sendto(fd, buffer, size, flags, address, length);
}

ssize_t __wrap_recvmsg(int fd, struct msghdr* message, int flags) {
    {
        std::lock_guard lock{state().mutex};
        auto found = state().netlinkAnswers.find(fd);
        if (found != state().netlinkAnswers.end()) {
            const std::vector<std::uint8_t> answer = std::move(found->second);
            state().netlinkAnswers.erase(found);
            // Only the first iovec is filled: for a 100-byte answer and iov_len 64, 64 bytes are
            // copied, MSG_TRUNC is set and 64 is returned. The rest is lost, since the entry is
            // already erased, and flags are not consulted.
            const std::size_t room = message->msg_iov[0].iov_len;
            std::memcpy(message->msg_iov[0].iov_base, answer.data(), std::min(room, answer.size()));
            message->msg_flags = answer.size() > room ? MSG_TRUNC : 0;
            return static_cast<ssize_t>(std::min(room, answer.size()));
        }
    }
    return __real_recvmsg(fd, message, flags);
}

}  // extern "C"
