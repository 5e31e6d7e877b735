#pragma once

// Byte builders for the netlink tests: replies and datagrams as the kernel (or a
// hostile peer) might send them.

#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace ruvo::hal::wire {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
Bytes bytesOf(const T& value) {
    Bytes out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

inline Bytes u32(std::uint32_t v) { return bytesOf(v); }

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An attribute whose rta_len is given as is; the payload is filled to 4 bytes.
inline Bytes attrWithLen(std::uint16_t type, std::uint16_t rtaLen, const Bytes& payload) {
    Bytes out = cat({bytesOf(rtattr{rtaLen, type}), payload});
    out.resize((out.size() + 3) & ~std::size_t{3}, 0);
    return out;
}

inline Bytes attr(std::uint16_t type, const Bytes& payload) {
    return attrWithLen(type, static_cast<std::uint16_t>(4 + payload.size()), payload);
}

inline Bytes timing(std::uint32_t bitrate, std::uint32_t samplePoint) {
    can_bittiming t{};
    t.bitrate = bitrate;
    t.sample_point = samplePoint;
    t.tq = 125;
    t.brp = 4;
    return bytesOf(t);
}

inline Bytes ctrlMode(std::uint32_t mask, std::uint32_t flags) { return bytesOf(can_ctrlmode{mask, flags}); }

// nlmsghdr with nlmsg_len = whole size, then the body.
inline Bytes message(std::uint16_t type, std::uint32_t seq, const Bytes& body) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<std::uint32_t>(sizeof h + body.size());
    h.nlmsg_type = type;
    h.nlmsg_seq = seq;
    return cat({bytesOf(h), body});
}

inline Bytes linkBody(int ifIndex, unsigned flags, const Bytes& attributes) {
    ifinfomsg i{};
    i.ifi_index = ifIndex;
    i.ifi_flags = flags;
    return cat({bytesOf(i), attributes});
}

inline Bytes newLink(int ifIndex, unsigned flags, const Bytes& attributes, std::uint32_t seq = 1) {
    return message(RTM_NEWLINK, seq, linkBody(ifIndex, flags, attributes));
}

inline Bytes errorMessage(std::int32_t error, std::uint32_t seq) {
    nlmsgerr e{};
    e.error = error;
    return message(NLMSG_ERROR, seq, bytesOf(e));
}

// A datagram of several messages, each starting at a 4-byte boundary.
inline Bytes datagram(std::initializer_list<Bytes> messages) {
    Bytes out;
    for (const auto& m : messages) {
        out.insert(out.end(), m.begin(), m.end());
        out.resize((out.size() + 3) & ~std::size_t{3}, 0);
    }
    return out;
}

}  // namespace ruvo::hal::wire
