/*
 * Builds and reads the route-netlink messages of link control on plain byte vectors. Every request
 * starts with linkRequest's nlmsghdr and ifinfomsg. buildConfigureRequest nests IFLA_LINKINFO,
 * then IFLA_INFO_DATA, then the CAN attributes, and patches each nest's length with closeNest once
 * its children are in. stampRequest fills length and sequence just before sending. walkDatagram
 * and answerInDatagram then look for the matching answer. parseLinkReply turns a copied
 * RTM_NEWLINK into a LinkInfo through forEachAttribute, which bounds every read by the span it is
 * given.
 */
#include "hal/netlink_message.h"

#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace ruvo::hal {
namespace {

constexpr std::size_t kHeaderSize = sizeof(nlmsghdr) + sizeof(ifinfomsg);  // 32
// 32 header + 4 IFLA_LINKINFO + 8 IFLA_INFO_KIND ("can" is 7 bytes, padded to 8) + 4
// IFLA_INFO_DATA + 36 bit timing + 12 ctrlmode = 96; the data bit timing adds another 36 for 132.
constexpr std::size_t kLargestRequest = 132;  // configure with data bit timing
constexpr std::size_t kNlmsgErrorSize = sizeof(nlmsghdr) + sizeof(std::int32_t);  // header + error field

// Sent with every mask bit of configureLink, so unrequested modes are switched off.
constexpr std::uint32_t kConfiguredModes = CAN_CTRLMODE_FD | CAN_CTRLMODE_LISTENONLY;

// The byte counts above rely on these layouts; on an ABI with other sizes this fails to compile
// instead of producing wrong lengths.
static_assert(sizeof(nlmsghdr) == 16 && sizeof(ifinfomsg) == 16 && sizeof(rtattr) == 4);
static_assert(sizeof(can_bittiming) == 32 && sizeof(can_ctrlmode) == 8);

// Rounds up to the 4-byte alignment of netlink attributes and messages: 7 gives 8, 8 stays 8.
constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Fields may sit at any offset of a received buffer; memcpy keeps the reads aligned-safe.
template <typename T>
T load(std::span<const std::uint8_t> bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

template <typename T>
void store(std::vector<std::uint8_t>& bytes, std::size_t offset, const T& value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// nlmsg_len and nlmsg_seq stay 0 here for stampRequest. ifi_change selects which ifi_flags bits
// the request changes; 0 changes none.
std::vector<std::uint8_t> linkRequest(std::uint16_t type, std::uint16_t flags, int ifIndex, std::uint32_t ifiFlags,
                                      std::uint32_t ifiChange) {
    // Room for the largest request up front: the attributes then never move it.
    std::vector<std::uint8_t> request;
    request.reserve(kLargestRequest);
    request.resize(kHeaderSize, 0);
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    store(request, 0, header);
    ifinfomsg link{};
    link.ifi_family = AF_UNSPEC;
    link.ifi_index = ifIndex;
    link.ifi_flags = ifiFlags;
    link.ifi_change = ifiChange;
    store(request, sizeof(nlmsghdr), link);
    return request;
}

// Appends an attribute with its payload and zero fill; returns where it starts so a
// nest can get its rta_len once its contents are in.
std::size_t appendAttribute(std::vector<std::uint8_t>& request, std::uint16_t type,
                            std::span<const std::uint8_t> payload) {
    const std::size_t start = request.size();
    // Grows by the padded size while rta_len below records the unpadded one: a 3-byte payload
    // gives rta_len 7 and adds 8 bytes, and the extra byte is zeroed by resize.
    request.resize(start + align4(sizeof(rtattr) + payload.size()), 0);
    const rtattr attribute{static_cast<unsigned short>(sizeof(rtattr) + payload.size()), type};
    store(request, start, attribute);
    if (!payload.empty()) std::memcpy(request.data() + start + sizeof(rtattr), payload.data(), payload.size());
    return start;
}

template <typename T>
std::size_t appendStruct(std::vector<std::uint8_t>& request, std::uint16_t type, const T& value) {
    return appendAttribute(request, type, {reinterpret_cast<const std::uint8_t*>(&value), sizeof value});
}

// Overwrites the nest's rta_len, the first two bytes of its header, with everything appended since
// start, header included. It is only right after the nest's last child is in.
void closeNest(std::vector<std::uint8_t>& request, std::size_t start) {
    store(request, start, static_cast<unsigned short>(request.size() - start));
}

// Only bitrate and sample point are filled; every other can_bittiming field is sent as 0.
can_bittiming wireTiming(const BitTiming& timing) {
    can_bittiming wire{};
    wire.bitrate = timing.bitrate;
    wire.sample_point = timing.samplePoint;
    return wire;
}

BitTiming readTiming(std::span<const std::uint8_t> payload) {
    const auto wire = load<can_bittiming>(payload, 0);
    // sample_point is a 32-bit field on the wire and is narrowed to 16 bits here.
    return BitTiming{wire.bitrate, static_cast<std::uint16_t>(wire.sample_point)};
}

// Stopped and sleeping both become Stopped; any value not listed becomes Unknown.
BusState busStateFromKernel(std::uint32_t state) {
    switch (state) {
    case CAN_STATE_ERROR_ACTIVE: return BusState::ErrorActive;
    case CAN_STATE_ERROR_WARNING: return BusState::ErrorWarning;
    case CAN_STATE_ERROR_PASSIVE: return BusState::ErrorPassive;
    case CAN_STATE_BUS_OFF: return BusState::BusOff;
    case CAN_STATE_STOPPED:
    case CAN_STATE_SLEEPING: return BusState::Stopped;
    default: return BusState::Unknown;
    }
}

// Visits each attribute of one level. The level ends at 3 bytes or fewer, or at an
// rta_len that is below a header or beyond what is left; the caller's level goes on.
template <typename Visit>
void forEachAttribute(std::span<const std::uint8_t> run, Visit&& visit) {
    while (run.size() >= sizeof(rtattr)) {
        const auto attribute = load<rtattr>(run, 0);
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > run.size()) return;
        // The payload excludes header and padding: visit sees exactly rta_len - 4 bytes.
        visit(attribute.rta_type, run.subspan(sizeof(rtattr), attribute.rta_len - sizeof(rtattr)));
        const std::size_t step = align4(attribute.rta_len);
        // A step that reaches or passes the end means this was the last attribute. Example: in 12
        // bytes, an rta_len of 7 steps 8 and leaves 4 bytes for the next header.
        if (step >= run.size()) return;
        run = run.subspan(step);
    }
}

// Payloads shorter than their struct are skipped and leave the LinkInfo defaults: no timing,
// ctrlMode 0, Unknown state.
void readCanData(std::span<const std::uint8_t> run, LinkInfo& info) {
    forEachAttribute(run, [&](std::uint16_t type, std::span<const std::uint8_t> payload) {
        switch (type) {
        case IFLA_CAN_BITTIMING:
            if (payload.size() >= sizeof(can_bittiming)) info.nominal = readTiming(payload);
            break;
        case IFLA_CAN_DATA_BITTIMING:
            if (payload.size() >= sizeof(can_bittiming)) info.data = readTiming(payload);
            break;
        case IFLA_CAN_STATE:
            if (payload.size() >= sizeof(std::uint32_t)) info.state = busStateFromKernel(load<std::uint32_t>(payload, 0));
            break;
        case IFLA_CAN_CTRLMODE:
            if (payload.size() >= sizeof(can_ctrlmode)) info.ctrlMode = load<can_ctrlmode>(payload, 0).flags;
            break;
        default: break;
        }
    });
}

void readLinkInfo(std::span<const std::uint8_t> run, LinkInfo& info) {
    forEachAttribute(run, [&](std::uint16_t type, std::span<const std::uint8_t> payload) {
        switch (type) {
        case IFLA_INFO_KIND: {
            const auto* text = reinterpret_cast<const char*>(payload.data());
            // Stops at the first NUL, so "can" sent with or without a terminator reads as "can".
            info.kind.assign(text, std::find(text, text + payload.size(), '\0'));
            break;
        }
        case IFLA_INFO_DATA:
            // A nest smaller than one attribute header holds nothing to read.
            if (payload.size() >= sizeof(rtattr)) readCanData(payload, info);
            break;
        default: break;
        }
    });
}

Error unexpectedReply() { return Error{ErrorCode::ProtocolError, "unexpected netlink reply", 0}; }

}  // namespace

std::vector<std::uint8_t> buildGetLinkRequest(int ifIndex) {
    return linkRequest(RTM_GETLINK, NLM_F_REQUEST, ifIndex, 0, 0);
}

std::vector<std::uint8_t> buildSetLinkUpRequest(int ifIndex, bool up) {
    return linkRequest(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, ifIndex, up ? IFF_UP : 0, IFF_UP);
}

std::vector<std::uint8_t> buildConfigureRequest(int ifIndex, const LinkConfig& config) {
    auto request = linkRequest(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, ifIndex, 0, 0);
    // The lengths of this nest and of infoData are placeholders until closeNest sets them at the
    // end.
    const std::size_t linkInfo = appendAttribute(request, IFLA_LINKINFO, {});
    constexpr std::string_view kind = "can";  // sent without a NUL
    appendAttribute(request, IFLA_INFO_KIND, {reinterpret_cast<const std::uint8_t*>(kind.data()), kind.size()});
    const std::size_t infoData = appendAttribute(request, IFLA_INFO_DATA, {});
    appendStruct(request, IFLA_CAN_BITTIMING, wireTiming(config.nominal));
    // The data timing is sent only together with FD, even when config.data is set.
    if (config.fd && config.data) appendStruct(request, IFLA_CAN_DATA_BITTIMING, wireTiming(*config.data));
    can_ctrlmode mode{};
    mode.mask = kConfiguredModes;
    // Example: fd true, listenOnly false gives flags FD with mask FD|LISTENONLY, so FD is switched
    // on and listen-only off.
    mode.flags = (config.fd ? CAN_CTRLMODE_FD : 0u) | (config.listenOnly ? CAN_CTRLMODE_LISTENONLY : 0u);
    appendStruct(request, IFLA_CAN_CTRLMODE, mode);
    // Both nests end at the request's end, so each length is the request size minus the nest's
    // start.
    closeNest(request, infoData);
    closeNest(request, linkInfo);
    return request;
}

std::optional<Result<void>> answerInDatagram(std::span<const std::uint8_t> datagram, bool truncated,
                                             std::uint32_t seq, std::vector<std::uint8_t>* reply) {
    // An answer in the datagram counts even when the datagram was cut; only a truncated datagram
    // without an answer ends the exchange with an error.
    if (auto outcome = walkDatagram(datagram, seq, reply)) return outcome;
    if (truncated) return Result<void>{Error{ErrorCode::ProtocolError, "netlink reply truncated", 0}};
    return std::nullopt;
}

void stampRequest(std::vector<std::uint8_t>& request, std::uint32_t seq) {
    // nlmsg_len covers the whole request, nests included; the seq lets walkDatagram pick this
    // request's answer out of others.
    store(request, offsetof(nlmsghdr, nlmsg_len), static_cast<std::uint32_t>(request.size()));
    store(request, offsetof(nlmsghdr, nlmsg_seq), seq);
}

Error kernelError(std::int32_t error) {
    // Negated with wrap-around: the kernel sends -errno, a peer may send anything.
    const auto number = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(error));
    return systemError(errorCodeFromErrno(number), number, "netlink request");
}

std::optional<Result<void>> walkDatagram(std::span<const std::uint8_t> datagram, std::uint32_t seq,
                                         std::vector<std::uint8_t>* reply) {
    // Messages with another sequence number are stepped over. A header whose length is below its
    // own size or beyond the datagram ends the walk with no answer.
    while (datagram.size() >= sizeof(nlmsghdr)) {
        const auto header = load<nlmsghdr>(datagram, 0);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size()) return std::nullopt;
        const auto message = datagram.first(header.nlmsg_len);
        if (header.nlmsg_seq == seq) {
            if (header.nlmsg_type == NLMSG_ERROR) {
                // An error message too short for its error field cannot be read; waiting
                // on would never end, so the exchange fails.
                if (message.size() < kNlmsgErrorSize) return Result<void>{unexpectedReply()};
                const auto error = load<std::int32_t>(message, sizeof(nlmsghdr));
                // Error 0 is the acknowledgement that NLM_F_ACK requests.
                if (error == 0) return Result<void>{};
                return Result<void>{kernelError(error)};
            }
            // Without a reply vector, a non-error message with this seq is skipped, so an
            // acknowledged request waits for its NLMSG_ERROR.
            if (reply) {
                reply->assign(message.begin(), message.end());
                return Result<void>{};
            }
        }
        const std::size_t step = align4(header.nlmsg_len);
        // A step reaching the end means this was the last message; subspan is never given an
        // offset past the span.
        if (step >= datagram.size()) return std::nullopt;
        datagram = datagram.subspan(step);
    }
    return std::nullopt;
}

Result<LinkInfo> parseLinkReply(std::span<const std::uint8_t> reply) {
    if (reply.size() < sizeof(nlmsghdr)) return unexpectedReply();
    const auto header = load<nlmsghdr>(reply, 0);
    if (header.nlmsg_type != RTM_NEWLINK) return unexpectedReply();
    // Clamped to the bytes present, so a header claiming more than was copied reads nothing beyond
    // the span.
    const std::size_t length = std::min<std::size_t>(header.nlmsg_len, reply.size());
    if (length < kHeaderSize) return unexpectedReply();
    const auto link = load<ifinfomsg>(reply, sizeof(nlmsghdr));
    LinkInfo info;
    info.ifIndex = link.ifi_index;
    info.up = (link.ifi_flags & IFF_UP) != 0;
    // Only IFLA_MTU and IFLA_LINKINFO are read; other top-level attributes are skipped.
    forEachAttribute(reply.subspan(kHeaderSize, length - kHeaderSize),
                     [&](std::uint16_t type, std::span<const std::uint8_t> payload) {
                         switch (type) {
                         case IFLA_MTU:
                             if (payload.size() >= sizeof(std::uint32_t)) info.mtu = load<std::uint32_t>(payload, 0);
                             break;
                         case IFLA_LINKINFO:
                             if (payload.size() >= sizeof(rtattr)) readLinkInfo(payload, info);
                             break;
                         default: break;
                         }
                     });
    return info;
}

}  // namespace ruvo::hal
