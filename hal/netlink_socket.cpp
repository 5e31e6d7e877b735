/*
 * Owns one route-netlink descriptor and the sequence number of its requests. transact stamps the
 * request with the next number, sends it to the kernel's address, and reads datagrams into a 32
 * KiB buffer until answerInDatagram reports an outcome. Datagrams that hold nothing for this
 * request are read past.
 */
#include "hal/netlink_socket.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "hal/netlink_message.h"

namespace ruvo::hal {
namespace {

constexpr std::size_t kReceiveBufferSize = 32768;

}  // namespace

Result<NetlinkSocket> NetlinkSocket::open() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return systemError(ErrorCode::IoError, errno, "netlink socket");
    return NetlinkSocket{fd};
}

// The moved-from object gets fd -1, so its destructor closes nothing.
NetlinkSocket::NetlinkSocket(NetlinkSocket&& other) noexcept : fd(other.fd), seq(other.seq) { other.fd = -1; }

NetlinkSocket::~NetlinkSocket() {
    if (fd >= 0) ::close(fd);
}

Result<void> NetlinkSocket::transact(std::vector<std::uint8_t>& request, std::vector<std::uint8_t>* reply) {
    // Pre-increment: the first request carries 1, and seq then names the request being answered.
    stampRequest(request, ++seq);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        const int error = errno;
        return systemError(errorCodeFromErrno(error), error, "netlink send");
    }

    std::vector<std::uint8_t> buffer(kReceiveBufferSize, 0);
    for (;;) {
        iovec chunk{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_iov = &chunk;
        message.msg_iovlen = 1;
        const ssize_t received = ::recvmsg(fd, &message, 0);
        if (received < 0) {
            const int error = errno;
            // An interrupted receive is retried; any other error ends the exchange.
            if (error == EINTR) continue;
            return systemError(errorCodeFromErrno(error), error, "netlink receive");
        }
        const auto datagram = std::span{buffer}.first(static_cast<std::size_t>(received));
        if (auto outcome = answerInDatagram(datagram, (message.msg_flags & MSG_TRUNC) != 0, seq, reply))
            return std::move(*outcome);
    }
}

}  // namespace ruvo::hal
