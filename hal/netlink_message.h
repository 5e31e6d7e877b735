#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "hal/link_info.h"

namespace ruvo::hal {

// The route-netlink messages of link control, built and read on bytes so that
// everything but the socket calls can be tested without a kernel.

// 32-byte RTM_GETLINK request for one link. nlmsg_len and nlmsg_seq stay 0:
// stampRequest writes them just before sending.
std::vector<std::uint8_t> buildGetLinkRequest(int ifIndex);

// 32-byte RTM_NEWLINK request (with NLM_F_ACK) that switches IFF_UP on or off.
std::vector<std::uint8_t> buildSetLinkUpRequest(int ifIndex, bool up);

// RTM_NEWLINK request (with NLM_F_ACK) that writes the CAN bit timing, the data bit
// timing when config.fd and config.data are both set, and the FD and listen-only
// modes: 96 bytes, or 132 with the data bit timing.
std::vector<std::uint8_t> buildConfigureRequest(int ifIndex, const LinkConfig& config);

// Writes the request's size into nlmsg_len and seq into nlmsg_seq.
void stampRequest(std::vector<std::uint8_t>& request, std::uint32_t seq);

// The error an NLMSG_ERROR carrying `error` (a negative errno) stands for.
Error kernelError(std::int32_t error);

// Walks one received datagram for the answer to request `seq`. nullopt: nothing in
// it answers the request, wait for the next datagram. Otherwise the exchange ends
// with that result: an acknowledgement (reply untouched), a kernel error, or, with
// a reply vector, success with the first other matching message copied into it.
// Nothing outside `datagram` is read.
std::optional<Result<void>> walkDatagram(std::span<const std::uint8_t> datagram, std::uint32_t seq,
                                         std::vector<std::uint8_t>* reply);

// walkDatagram for a datagram as received: one that the kernel cut to fit the
// buffer (MSG_TRUNC) and that holds no answer ends the exchange with
// ProtocolError "netlink reply truncated", since the answer will not come again.
std::optional<Result<void>> answerInDatagram(std::span<const std::uint8_t> datagram, bool truncated,
                                             std::uint32_t seq, std::vector<std::uint8_t>* reply);

// Reads an RTM_NEWLINK reply (one whole message, header included) into a LinkInfo.
// An empty, short or other reply is ProtocolError "unexpected netlink reply".
Result<LinkInfo> parseLinkReply(std::span<const std::uint8_t> reply);

}  // namespace ruvo::hal
