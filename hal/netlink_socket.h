#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"

namespace ruvo::hal {

// A route-netlink socket that carries the requests of one link operation.
class NetlinkSocket {
public:
    // socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE); IoError "netlink socket: ..."
    static Result<NetlinkSocket> open();

    NetlinkSocket(NetlinkSocket&& other) noexcept;
    NetlinkSocket& operator=(NetlinkSocket&&) = delete;
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    ~NetlinkSocket();

    // Sends the request (its length and next sequence number are written into it)
    // and waits for the kernel's answer: success on an acknowledgement, or when a
    // wanted reply was copied into *reply; the kernel's error otherwise.
    Result<void> transact(std::vector<std::uint8_t>& request, std::vector<std::uint8_t>* reply);

private:
    explicit NetlinkSocket(int fd) : fd(fd) {}

    int fd = -1;
    std::uint32_t seq = 0;  // of the last request sent
};

}  // namespace ruvo::hal
