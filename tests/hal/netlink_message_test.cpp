/*
 * Checks, byte for byte, the netlink requests built by buildGetLinkRequest, buildSetLinkUpRequest,
 * buildConfigureRequest and stampRequest. It also checks how parseLinkReply turns an RTM_NEWLINK
 * reply into LinkInfo, and how walkDatagram and answerInDatagram find the answer for one sequence
 * number in a datagram. Inputs come from the wire helpers, and u32At and u16At read host-order
 * fields at byte offsets. Requests are built with length and sequence at zero, and stampRequest
 * fills them in later.
 */
#include <gtest/gtest.h>

#include <net/if.h>

#include <cerrno>
#include <cstring>

#include "hal/netlink_message.h"
#include "netlink_wire.h"

namespace ruvo::hal {
namespace {

using namespace wire;

// memcpy reads a host-order field at any offset, aligned or not.
std::uint32_t u32At(const Bytes& b, std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}
std::uint16_t u16At(const Bytes& b, std::size_t off) {
    std::uint16_t v;
    std::memcpy(&v, b.data() + off, 2);
    return v;
}

// Checks the half-open range [from, to).
void expectZero(const Bytes& b, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) EXPECT_EQ(b[i], 0) << "offset " << i;
}

// The 32-byte head every request shares; nlmsg_len and nlmsg_seq are 0 until stamped.
void expectHead(const Bytes& r, std::uint16_t type, std::uint16_t flags, int index, std::uint32_t ifiFlags,
                std::uint32_t ifiChange) {
    EXPECT_EQ(u32At(r, 0), 0u);
    EXPECT_EQ(u16At(r, 4), type);
    EXPECT_EQ(u16At(r, 6), flags);
    EXPECT_EQ(u32At(r, 8), 0u);
    EXPECT_EQ(u32At(r, 12), 0u);  // nlmsg_pid
    EXPECT_EQ(r[16], 0);          // ifi_family
    EXPECT_EQ(r[17], 0);
    EXPECT_EQ(u16At(r, 18), 0);   // ifi_type
    // After the 16-byte message header, the ifinfomsg carries ifi_index at 20, ifi_flags at 24 and
    // ifi_change at 28.
    EXPECT_EQ(u32At(r, 20), static_cast<std::uint32_t>(index));
    EXPECT_EQ(u32At(r, 24), ifiFlags);
    EXPECT_EQ(u32At(r, 28), ifiChange);
}

// Up and down requests differ only in ifi_flags. Both send change mask 1, so only that one bit is
// touched.
TEST(NetlinkRequest, GetLinkAndSetLinkUpAreBareHeads) {
    const Bytes get = buildGetLinkRequest(7);
    ASSERT_EQ(get.size(), 32u);
    expectHead(get, 18, 0x0001, 7, 0, 0);

    const Bytes up = buildSetLinkUpRequest(300, true);
    ASSERT_EQ(up.size(), 32u);
    expectHead(up, 16, 0x0005, 300, 1, 1);

    const Bytes down = buildSetLinkUpRequest(300, false);
    ASSERT_EQ(down.size(), 32u);
    expectHead(down, 16, 0x0005, 300, 0, 1);
}

// The nominal-only configure request is 96 bytes long, so stamping writes 96 into bytes 0..3 and
// the sequence into 8..11. The loop checks that every other byte from 4 on is unchanged.
TEST(NetlinkRequest, StampWritesLengthAndSequenceOnly) {
    Bytes r = buildConfigureRequest(3, LinkConfig{{500000, 875}, std::nullopt, false, false});
    const Bytes before = r;
    stampRequest(r, 1);
    EXPECT_EQ(u32At(r, 0), 96u);
    EXPECT_EQ(u32At(r, 8), 1u);
    for (std::size_t i = 4; i < r.size(); ++i) {
        if (i < 8 || i >= 12) {
            EXPECT_EQ(r[i], before[i]) << i;
        }
    }
}

// Data timing adds one 36-byte attribute, so 96 + 36 = 132. The third LinkConfig field sets flag
// 0x20 and the fourth sets 0x02, while the mask stays 0x22 in every case.
TEST(NetlinkRequest, ConfigureLayoutByteForByte) {
    struct Case {
        LinkConfig config;
        std::size_t size;
        std::uint32_t flags;
    };
    const BitTiming nominal{500000, 875};
    const BitTiming data{2000000, 750};
    const Case cases[] = {
        {{nominal, std::nullopt, false, false}, 96, 0x00},
        {{nominal, std::nullopt, false, true}, 96, 0x02},
        {{nominal, std::nullopt, true, false}, 96, 0x20},
        {{nominal, std::nullopt, true, true}, 96, 0x22},
        {{nominal, data, true, false}, 132, 0x20},
        {{nominal, data, true, true}, 132, 0x22},
        // Data timing without fd is never sent (configureLink refuses it before building).
        {{nominal, data, false, false}, 96, 0x00},
    };
    for (const Case& c : cases) {
        // Labels each case by size plus flags. For example, 96 + 0x22 gives 130 and 132 + 0x20
        // gives 164.
        SCOPED_TRACE(c.size + c.flags);
        const Bytes r = buildConfigureRequest(42, c.config);
        ASSERT_EQ(r.size(), c.size);
        expectHead(r, 16, 0x0005, 42, 0, 0);
        // Layout: IFLA_LINKINFO at 32 runs to the end. The 7-byte kind at 36 is padded to 8, with
        // the pad at 43. IFLA_INFO_DATA at 44 runs to the end. The nominal timing is 4 header
        // bytes plus 32 bytes, of which only bitrate and sample point are set, so 60..84 is zero.
        // The 12-byte control mode closes the message at 84 + 12 = 96.
        EXPECT_EQ(u16At(r, 32), c.size - 32);  // IFLA_LINKINFO
        EXPECT_EQ(u16At(r, 34), 18);
        EXPECT_EQ(u16At(r, 36), 7);  // IFLA_INFO_KIND, "can" without NUL
        EXPECT_EQ(u16At(r, 38), 1);
        EXPECT_EQ(std::memcmp(r.data() + 40, "can", 3), 0);
        EXPECT_EQ(r[43], 0);
        EXPECT_EQ(u16At(r, 44), c.size - 44);  // IFLA_INFO_DATA
        EXPECT_EQ(u16At(r, 46), 2);
        EXPECT_EQ(u16At(r, 48), 36);  // IFLA_CAN_BITTIMING
        EXPECT_EQ(u16At(r, 50), 1);
        EXPECT_EQ(u32At(r, 52), 500000u);
        EXPECT_EQ(u32At(r, 56), 875u);
        expectZero(r, 60, 84);
        std::size_t mode = 84;
        if (c.size == 132) {
            EXPECT_EQ(u16At(r, 84), 36);  // IFLA_CAN_DATA_BITTIMING
            EXPECT_EQ(u16At(r, 86), 9);
            EXPECT_EQ(u32At(r, 88), 2000000u);
            EXPECT_EQ(u32At(r, 92), 750u);
            expectZero(r, 96, 120);
            mode = 120;
        }
        EXPECT_EQ(u16At(r, mode), 12);  // IFLA_CAN_CTRLMODE
        EXPECT_EQ(u16At(r, mode + 2), 5);
        EXPECT_EQ(u32At(r, mode + 4), 0x22u);
        EXPECT_EQ(u32At(r, mode + 8), c.flags);
    }
}

// ---- reply parse ---------------------------------------------------------

LinkInfo parsed(const Bytes& reply) {
    // Reports a failed parse through EXPECT and returns a default LinkInfo, so the caller's field
    // checks still run.
    auto r = parseLinkReply(reply);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r.value() : LinkInfo{};
}

Bytes canData(const Bytes& attributes) { return attr(IFLA_INFO_DATA, attributes); }
Bytes linkInfo(const Bytes& attributes) { return attr(IFLA_LINKINFO, attributes); }
// Appends the NUL that kernel replies carry after the kind.
Bytes kind(std::string_view k) { return attr(IFLA_INFO_KIND, cat({text(k), Bytes{0}})); }

TEST(LinkReply, VcanReplyHasKindMtuAndNoCanData) {
    // A flag bit beside IFF_UP does not affect up, which reads only that bit.
    const LinkInfo info = parsed(newLink(5, IFF_UP | 0x40, cat({attr(IFLA_MTU, u32(72)), linkInfo(kind("vcan"))})));
    EXPECT_EQ(info.kind, "vcan");
    EXPECT_EQ(info.ifIndex, 5);
    EXPECT_TRUE(info.up);
    EXPECT_EQ(info.mtu, 72u);
    EXPECT_FALSE(info.nominal);
    EXPECT_FALSE(info.data);
    EXPECT_EQ(info.ctrlMode, 0u);
    EXPECT_EQ(info.state, BusState::Unknown);
}

TEST(LinkReply, CanReplyReadsEveryCanAttribute) {
    // ctrlMode(mask, flags): LinkInfo keeps the flags word 0x22, not the mask 0xFFFF.
    const Bytes data = canData(cat({
        attr(IFLA_CAN_BITTIMING, timing(500000, 0x10000 | 875)),  // only the low 16 bits count
        attr(IFLA_CAN_DATA_BITTIMING, timing(2000000, 800)),
        attr(IFLA_CAN_CTRLMODE, ctrlMode(0xFFFF, 0x22)),
        attr(IFLA_CAN_STATE, u32(CAN_STATE_ERROR_PASSIVE)),
        attr(IFLA_CAN_CLOCK, u32(8000000)),  // not read
    }));
    const LinkInfo info = parsed(newLink(9, 0, cat({linkInfo(cat({kind("can"), data})), attr(IFLA_MTU, u32(16))})));
    EXPECT_EQ(info.kind, "can");
    EXPECT_FALSE(info.up);
    EXPECT_EQ(info.mtu, 16u);
    ASSERT_TRUE(info.nominal);
    EXPECT_EQ(*info.nominal, (BitTiming{500000, 875}));
    ASSERT_TRUE(info.data);
    EXPECT_EQ(*info.data, (BitTiming{2000000, 800}));
    EXPECT_EQ(info.ctrlMode, 0x22u);
    EXPECT_EQ(info.state, BusState::ErrorPassive);
}

TEST(LinkReply, WithoutLinkInfoOnlyHeadAndMtu) {
    const LinkInfo info = parsed(newLink(2, IFF_UP, attr(IFLA_MTU, u32(1500))));
    EXPECT_EQ(info.kind, "");
    EXPECT_EQ(info.ifIndex, 2);
    EXPECT_TRUE(info.up);
    EXPECT_EQ(info.mtu, 1500u);
    EXPECT_FALSE(info.nominal);
    EXPECT_EQ(parsed(newLink(2, 0, {})).mtu, 0u);
}

// The kind is the payload inside rta_len, minus the 4-byte header, cut at the first NUL. So
// rta_len 4 gives "" and rta_len 6 gives "ca".
TEST(LinkReply, KindWithAndWithoutNul) {
    struct Case {
        Bytes attribute;
        const char* kind;
    };
    const Case cases[] = {
        {attrWithLen(IFLA_INFO_KIND, 8, text("can\0")), "can"},
        {attrWithLen(IFLA_INFO_KIND, 7, text("can")), "can"},
        {attrWithLen(IFLA_INFO_KIND, 4, {}), ""},
        {attrWithLen(IFLA_INFO_KIND, 8, cat({text("ca"), Bytes{0, 'x'}})), "ca"},  // stops at the first NUL
        // rta_len 6 cuts "can" to "ca" although the fill holds more letters.
        {attrWithLen(IFLA_INFO_KIND, 6, text("can\0")), "ca"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parsed(newLink(1, 0, linkInfo(c.attribute))).kind, c.kind);
    }
}

// Values 0 to 3 map to their own states, 4 and 5 both map to Stopped, and anything higher is
// Unknown. With no state attribute the state is Unknown too.
TEST(LinkReply, StateTable) {
    const std::pair<std::uint32_t, BusState> table[] = {
        {0, BusState::ErrorActive}, {1, BusState::ErrorWarning}, {2, BusState::ErrorPassive},
        {3, BusState::BusOff},      {4, BusState::Stopped},      {5, BusState::Stopped},
        {6, BusState::Unknown},     {0xFFFFFFFF, BusState::Unknown},
    };
    for (const auto& [value, state] : table) {
        const Bytes reply = newLink(1, 0, linkInfo(cat({kind("can"), canData(attr(IFLA_CAN_STATE, u32(value)))})));
        EXPECT_EQ(parsed(reply).state, state) << value;
    }
    EXPECT_EQ(parsed(newLink(1, 0, linkInfo(cat({kind("can"), canData({})})))).state, BusState::Unknown);
}

// Each payload is below the size its field needs: a 16-byte and a 31-byte timing, a 4-byte control
// mode, a 3-byte state and a 2-byte MTU. Each one is skipped without failing the parse.
TEST(LinkReply, AttributesBelowTheirMinimumAreSkipped) {
    const Bytes data = canData(cat({
        attr(IFLA_CAN_BITTIMING, Bytes(16, 0xAB)),
        attr(IFLA_CAN_DATA_BITTIMING, Bytes(31, 0xAB)),
        attr(IFLA_CAN_CTRLMODE, u32(0x20)),
        attr(IFLA_CAN_STATE, Bytes{1, 0, 0}),
    }));
    const LinkInfo info = parsed(newLink(1, 0, cat({attr(IFLA_MTU, Bytes{72, 0}), linkInfo(cat({kind("can"), data}))})));
    EXPECT_EQ(info.kind, "can");
    EXPECT_EQ(info.mtu, 0u);
    EXPECT_FALSE(info.nominal);
    EXPECT_FALSE(info.data);
    EXPECT_EQ(info.ctrlMode, 0u);
    EXPECT_EQ(info.state, BusState::Unknown);
}

// Later attributes overwrite earlier ones. Types with NLA_F_NESTED set compare unequal to
// IFLA_LINKINFO and IFLA_MTU, so "xyz" and 9 are ignored.
TEST(LinkReply, LaterAttributeWinsAndFlaggedTypesAreOthers) {
    const Bytes reply = newLink(1, 0, cat({
        attr(IFLA_MTU, u32(16)),
        linkInfo(cat({kind("vcan"), canData(attr(IFLA_CAN_STATE, u32(0)))})),
        attr(IFLA_MTU, u32(72)),
        linkInfo(cat({kind("can"), canData(attr(IFLA_CAN_STATE, u32(3)))})),
        attr(NLA_F_NESTED | IFLA_LINKINFO, kind("xyz")),  // whole 16-bit type compared
        attr(NLA_F_NESTED | IFLA_MTU, u32(9)),
    }));
    const LinkInfo info = parsed(reply);
    EXPECT_EQ(info.mtu, 72u);
    EXPECT_EQ(info.kind, "can");
    EXPECT_EQ(info.state, BusState::BusOff);
}

// IFLA_INFO_DATA is parsed even when the kind is "vcan".
TEST(LinkReply, CanLevelIsReadWhateverTheKind) {
    const LinkInfo info =
        parsed(newLink(1, 0, linkInfo(cat({kind("vcan"), canData(attr(IFLA_CAN_CTRLMODE, ctrlMode(0, 0x20)))}))));
    EXPECT_EQ(info.ctrlMode, 0x20u);
}

TEST(LinkReply, TopLevelBadLengthEndsTheWalkWithSuccess) {
    // rta_len 0, 2 and 3 are all below the 4-byte header. The walk stops there with success, so
    // the earlier MTU 16 stays and the later IFLA_LINKINFO is never read.
    for (std::uint16_t bad : {0, 2, 3}) {
        const Bytes reply = newLink(1, IFF_UP, cat({attr(IFLA_MTU, u32(16)), attrWithLen(IFLA_MTU, bad, u32(72)),
                                                    attr(IFLA_LINKINFO, kind("vcan"))}));
        const LinkInfo info = parsed(reply);
        EXPECT_EQ(info.mtu, 16u) << bad;
        EXPECT_EQ(info.kind, "") << bad;
        EXPECT_TRUE(info.up);
    }
    // An rta_len beyond the message ends it too.
    const Bytes beyond = newLink(1, 0, cat({attr(IFLA_MTU, u32(16)), attrWithLen(IFLA_MTU, 200, u32(72))}));
    EXPECT_EQ(parsed(beyond).mtu, 16u);
}

TEST(LinkReply, BadLengthInsideANestEndsOnlyThatLevel) {
    // Inside IFLA_INFO_DATA: an rta_len past the nest's end; the state after it is not read,
    // the kind after the nest and the MTU after IFLA_LINKINFO are.
    const Bytes data = canData(cat({attr(IFLA_CAN_CTRLMODE, ctrlMode(0, 0x02)), attrWithLen(IFLA_CAN_STATE, 60, u32(3)),
                                    attr(IFLA_CAN_STATE, u32(3))}));
    const Bytes reply = newLink(1, 0, cat({linkInfo(cat({data, kind("can")})), attr(IFLA_MTU, u32(72))}));
    LinkInfo info = parsed(reply);
    EXPECT_EQ(info.ctrlMode, 0x02u);
    EXPECT_EQ(info.state, BusState::Unknown);
    EXPECT_EQ(info.kind, "can");
    EXPECT_EQ(info.mtu, 72u);

    // Inside IFLA_LINKINFO: rta_len 1; the MTU after the nest is still read.
    info = parsed(newLink(1, 0, cat({linkInfo(cat({attrWithLen(IFLA_INFO_KIND, 1, text("can")), kind("vcan")})),
                                     attr(IFLA_MTU, u32(16))})));
    EXPECT_EQ(info.kind, "");
    EXPECT_EQ(info.mtu, 16u);

    // A nest too short for any attribute is skipped.
    info = parsed(newLink(1, 0, cat({attr(IFLA_LINKINFO, Bytes{1, 2}), attr(IFLA_MTU, u32(16))})));
    EXPECT_EQ(info.mtu, 16u);
}

TEST(LinkReply, AttributesPastNlmsgLenAreNotRead) {
    Bytes reply = newLink(1, 0, cat({attr(IFLA_MTU, u32(16)), attr(IFLA_MTU, u32(72))}));
    // 40 is the 32-byte head plus one 8-byte MTU attribute. The second MTU lies past nlmsg_len, so
    // 16 is kept although the buffer holds 72.
    const std::uint32_t shorter = 32 + 8;
    std::memcpy(reply.data(), &shorter, 4);
    EXPECT_EQ(parsed(reply).mtu, 16u);
}

TEST(LinkReply, NotALinkOrTooShortIsAProtocolError) {
    Bytes tooShort = newLink(1, IFF_UP, {});
    tooShort.resize(31);
    const std::uint32_t len = 31;
    std::memcpy(tooShort.data(), &len, 4);
    Bytes lenBelowHead = newLink(1, IFF_UP, {});
    const std::uint32_t twenty = 20;
    std::memcpy(lenBelowHead.data(), &twenty, 4);
    // Every case fails the same way: an empty or 15-byte buffer, an error, DONE or GETLINK
    // message, a 31-byte buffer, and a length of 20 that is below the 32-byte head.
    const Bytes cases[] = {
        {},
        Bytes(15, 0),
        errorMessage(0, 1),
        message(NLMSG_DONE, 1, Bytes(16, 0)),
        message(RTM_GETLINK, 1, linkBody(1, 1, {})),
        tooShort,
        lenBelowHead,
    };
    for (const Bytes& reply : cases) {
        auto r = parseLinkReply(reply);
        ASSERT_FALSE(r.ok()) << reply.size();
        EXPECT_EQ(r.error().code, ErrorCode::ProtocolError);
        EXPECT_EQ(r.error().message, "unexpected netlink reply");
        EXPECT_EQ(r.error().osError, 0);
    }
}

// ---- datagram walk (transact's step 5) ------------------------------------

TEST(TransactWalk, OtherSequenceNumbersAreSkippedErrorsIncluded) {
    const Bytes link = newLink(4, IFF_UP, attr(IFLA_MTU, u32(72)), 1);
    // The error with sequence 7 and the link with sequence 2 are skipped. The link with sequence 1
    // is copied into reply and ends the walk with success, so the later EPERM error is never
    // reached.
    const Bytes d = datagram({errorMessage(-EPERM, 7), newLink(9, 0, {}, 2), link, errorMessage(-EPERM, 1)});
    Bytes reply;
    auto outcome = walkDatagram(d, 1, &reply);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->ok());
    EXPECT_EQ(reply, link);

    // Without a reply vector the matching link message is skipped as well; the ack decides.
    outcome = walkDatagram(datagram({errorMessage(-EPERM, 0), link, errorMessage(0, 1)}), 1, nullptr);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->ok());

    // Nothing for us in it: keep waiting.
    EXPECT_FALSE(walkDatagram(datagram({errorMessage(-EPERM, 2), newLink(1, 0, {}, 3)}), 1, &reply));
    // A matching link without a reply vector does not answer the request, so the caller keeps
    // waiting for the ack.
    EXPECT_FALSE(walkDatagram(datagram({link}), 1, nullptr));
}

TEST(TransactWalk, AcknowledgementLeavesTheReplyUntouched) {
    Bytes reply{0xEE};
    // An ack carrying error 0 returns success and writes nothing into reply.
    auto outcome = walkDatagram(errorMessage(0, 1), 1, &reply);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->ok());
    EXPECT_EQ(reply, Bytes{0xEE});
}

TEST(TransactWalk, KernelErrorsMapTheNegatedNumber) {
    // EBUSY has no entry of its own and falls through to IoError. osError holds the positive
    // number, and the message uses its strerror text.
    const std::pair<int, ErrorCode> table[] = {
        {EPERM, ErrorCode::PermissionDenied}, {EACCES, ErrorCode::PermissionDenied}, {ENODEV, ErrorCode::NotFound},
        {EOPNOTSUPP, ErrorCode::Unsupported}, {EINVAL, ErrorCode::InvalidArgument},  {EBUSY, ErrorCode::IoError},
    };
    for (const auto& [number, code] : table) {
        auto outcome = walkDatagram(errorMessage(-number, 1), 1, nullptr);
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(outcome->ok());
        EXPECT_EQ(outcome->error().code, code) << number;
        EXPECT_EQ(outcome->error().osError, number);
        EXPECT_EQ(outcome->error().message, std::string("netlink request: ") + std::strerror(number));
    }
    // A positive or extreme value is negated without overflow.
    auto odd = walkDatagram(errorMessage(INT32_MIN, 1), 1, nullptr);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->error().osError, INT32_MIN);
    // osError keeps INT32_MIN itself, and the code falls through to IoError.
    EXPECT_EQ(odd->error().code, ErrorCode::IoError);
}

TEST(TransactWalk, BadLengthsDropTheRestOfTheDatagram) {
    const Bytes ack = errorMessage(0, 1);
    Bytes belowHeader = datagram({errorMessage(-1, 5), ack});
    const std::uint32_t eight = 8;
    std::memcpy(belowHeader.data(), &eight, 4);
    // An nlmsg_len of 8 is below the 16-byte header, so the rest of the datagram is dropped,
    // including the ack with sequence 1.
    EXPECT_FALSE(walkDatagram(belowHeader, 1, nullptr));

    Bytes beyond = datagram({ack});
    const std::uint32_t big = static_cast<std::uint32_t>(beyond.size() + 4);
    std::memcpy(beyond.data(), &big, 4);
    // A length 4 bytes past the datagram also ends the walk.
    EXPECT_FALSE(walkDatagram(beyond, 1, nullptr));

    // Fewer than 16 bytes is not a message.
    EXPECT_FALSE(walkDatagram(Bytes(15, 0), 1, nullptr));
    EXPECT_FALSE(walkDatagram({}, 1, nullptr));
    // A skipped message that ends the datagram unaligned leaves nothing to read.
    Bytes odd = message(RTM_NEWLINK, 3, Bytes(1, 0));  // nlmsg_len 17
    EXPECT_FALSE(walkDatagram(odd, 1, nullptr));
}

// A datagram cut to the buffer whose visible part holds no answer would make the
// wait endless: the answer was in the part that is gone.
TEST(TransactWalk, CutDatagramWithoutAnAnswerEndsTheExchange) {
    Bytes cut = datagram({errorMessage(0, 7), message(RTM_NEWLINK, 1, Bytes(64, 0))});
    cut.resize(cut.size() - 20);  // the matching message lost its tail
    // Without the cut flag, an empty result just means keep waiting. With it, the lost tail turns
    // that same empty result into a ProtocolError.
    EXPECT_FALSE(answerInDatagram(cut, false, 1, nullptr));
    auto outcome = answerInDatagram(cut, true, 1, nullptr);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error().code, ErrorCode::ProtocolError);
    EXPECT_EQ(outcome->error().message, "netlink reply truncated");
    // An answer that did fit is still taken from a cut datagram.
    auto answered = answerInDatagram(datagram({errorMessage(0, 1), Bytes(40, 0)}), true, 1, nullptr);
    ASSERT_TRUE(answered);
    EXPECT_TRUE(answered->ok());
}

TEST(TransactWalk, UnalignedLengthsAdvanceToTheNextBoundary) {
    // The next message starts at 21 rounded up to a multiple of 4, which is 24.
    const Bytes skipped = message(RTM_NEWLINK, 3, Bytes(5, 0x11));  // nlmsg_len 21, next message at 24
    const Bytes d = datagram({skipped, errorMessage(-ENODEV, 1)});
    ASSERT_EQ(d.size(), 24u + 36u);
    auto outcome = walkDatagram(d, 1, nullptr);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->error().code, ErrorCode::NotFound);
}

TEST(TransactWalk, MatchingErrorTooShortForItsCodeFails) {
    // An error message with no payload lacks its error code. Being the first message with sequence
    // 1, it fails the walk even though a valid ack follows.
    const Bytes shortError = message(NLMSG_ERROR, 1, {});
    auto outcome = walkDatagram(datagram({shortError, errorMessage(0, 1)}), 1, nullptr);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error().code, ErrorCode::ProtocolError);
}

TEST(TransactWalk, AnyOtherTypeIsTheReplyDoneIncluded) {
    const Bytes done = message(NLMSG_DONE, 1, u32(0));
    Bytes reply;
    // Any message with the matching sequence that is not an error is the reply, and the whole
    // message, header included, is copied.
    auto outcome = walkDatagram(done, 1, &reply);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->ok());
    EXPECT_EQ(reply, done);
    // ... which queryLink then refuses.
    EXPECT_EQ(parseLinkReply(reply).error().message, "unexpected netlink reply");
}

}  // namespace
}  // namespace ruvo::hal
