/*
 * Checks the CAN text notation in both directions. Valid texts must parse to an exact frame and
 * format back to one canonical text. Invalid texts must fail with InvalidArgument, osError 0, and
 * a message that quotes the text and names the first fault found. Further cases pin formatFrame's
 * zero-filled identifiers and FD flags digit. A seeded random round trip covers the whole frame
 * space. frameOf builds the expected frames and repeat builds long payloads.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/notation.h"

namespace ruvo {
namespace {

// Short names for the flag bits, so each case fits on one line; Rtr is FrameFlags::Remote.
constexpr std::uint8_t Ext = FrameFlags::Extended, Fd = FrameFlags::Fd, Brs = FrameFlags::Brs,
                       Esi = FrameFlags::Esi, Rtr = FrameFlags::Remote;

// Copies bytes from index 0 and leaves the rest of data as a default CanFrame has it. len may
// exceed bytes.size() (the FD padding case), but bytes must fit in data.
CanFrame frameOf(std::uint32_t id, std::uint8_t flags, std::uint8_t len, std::vector<std::uint8_t> bytes = {}) {
    CanFrame frame;
    frame.id = id;
    frame.flags = flags;
    frame.len = len;
    for (std::size_t i = 0; i < bytes.size(); ++i) frame.data[i] = bytes[i];
    return frame;
}

// Concatenates unit times times; zero or a negative count gives an empty string.
std::string repeat(const char* unit, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += unit;
    return s;
}

// One accepted text, the frame it must parse to, and the canonical text. The canonical text
// differs from the input where parsing normalises: hex is uppercased, 'r' becomes 'R', separators
// are dropped, and FD payloads are padded.
struct ValidText {
    std::string text;
    CanFrame frame;
    std::string formatted;  // what formatFrame gives back
};

TEST(ParseFrame, ValidTextsGiveTheirFrames) {
    std::vector<std::uint8_t> nine(9, 0x11);
    std::vector<std::uint8_t> sixtyFour(64, 0xAB);
    // Identifier width alone picks the format: "00000123" is extended although 0x123 fits in 11
    // bits. Nine FD bytes give len 12, so the canonical text gains three zero bytes ("000000").
    const ValidText cases[] = {
        {"123#1122", frameOf(0x123, 0, 2, {0x11, 0x22}), "123#1122"},
        {"12345678#11", frameOf(0x12345678, Ext, 1, {0x11}), "12345678#11"},
        {"123##1AABB", frameOf(0x123, Fd | Brs, 2, {0xAA, 0xBB}), "123##1AABB"},
        {"123#R", frameOf(0x123, Rtr, 0), "123#R"},
        {"123#R3", frameOf(0x123, Rtr, 3), "123#R3"},
        {"123#r8", frameOf(0x123, Rtr, 8), "123#R8"},
        {"123#", frameOf(0x123, 0, 0), "123#"},
        {"12345678#", frameOf(0x12345678, Ext, 0), "12345678#"},
        {"00000123#", frameOf(0x123, Ext, 0), "00000123#"},
        {"7FF#", frameOf(0x7FF, 0, 0), "7FF#"},
        {"1FFFFFFF#", frameOf(0x1FFFFFFF, Ext, 0), "1FFFFFFF#"},
        {"1bc#deadbeef", frameOf(0x1BC, 0, 4, {0xDE, 0xAD, 0xBE, 0xEF}), "1BC#DEADBEEF"},
        {"123##0", frameOf(0x123, Fd, 0), "123##0"},
        {"123##2", frameOf(0x123, Fd | Esi, 0), "123##2"},
        {"123##3", frameOf(0x123, Fd | Brs | Esi, 0), "123##3"},
        {"123##1" + repeat("11", 9), frameOf(0x123, Fd | Brs, 12, nine), "123##1" + repeat("11", 9) + "000000"},
        {"123##1" + repeat("AB", 64), frameOf(0x123, Fd | Brs, 64, sixtyFour), "123##1" + repeat("AB", 64)},
        {"123##1 11 22", frameOf(0x123, Fd | Brs, 2, {0x11, 0x22}), "123##11122"},
        {"123#11.22 33", frameOf(0x123, 0, 3, {0x11, 0x22, 0x33}), "123#112233"},
        {"123# 11  22 ", frameOf(0x123, 0, 2, {0x11, 0x22}), "123#1122"},
        {"123#..", frameOf(0x123, 0, 0), "123#"},
        {"123#" + repeat("FF", 8), frameOf(0x123, 0, 8, std::vector<std::uint8_t>(8, 0xFF)), "123#" + repeat("FF", 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case must parse, compare equal field by field, and then format to the canonical
        // text, not to its own input.
        const auto parsed = parseFrame(c.text);
        ASSERT_TRUE(parsed.ok()) << parsed.error().message;
        EXPECT_EQ(parsed.value(), c.frame);
        EXPECT_EQ(formatFrame(parsed.value()), c.formatted);
    }
}

// The order of the cases shows the order of the checks: '#' first, then identifier width, then
// identifier digits, then the payload, with the identifier range decided last. So "800#ZZ" reports
// the payload, not the range.
TEST(ParseFrame, InvalidTextsNameTheFirstFault) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "missing '#'"},
        {"1122", "missing '#'"},
        {"#11", "identifier must have 3 (standard) or 8 (extended) hex digits"},
        {"12#11", "identifier must have 3 (standard) or 8 (extended) hex digits"},
        {"1234#11", "identifier must have 3 (standard) or 8 (extended) hex digits"},
        {"12G4#11", "identifier must have 3 (standard) or 8 (extended) hex digits"},  // width before digits
        {"12G#11", "identifier is not hexadecimal"},
        {"12G#ZZ", "identifier is not hexadecimal"},  // identifier before payload
        {"800#", "CAN identifier out of range"},
        {"800#R", "CAN identifier out of range"},
        {"20000000#", "CAN identifier out of range"},
        {"800#ZZ", "payload is not hexadecimal"},  // range is decided last
        {"123#R9", "invalid remote frame length"},
        {"123#RA", "invalid remote frame length"},
        {"123#Ra", "invalid remote frame length"},
        {"123#R10", "invalid remote frame length"},
        {"123#RR", "invalid remote frame length"},
        {"123#R ", "invalid remote frame length"},
        {"123##", "missing CAN FD flags nibble"},
        {"123##4", "invalid CAN FD flags nibble"},
        {"123##A", "invalid CAN FD flags nibble"},
        {"123##b", "invalid CAN FD flags nibble"},
        {"123##G", "invalid CAN FD flags nibble"},
        {"123###", "invalid CAN FD flags nibble"},
        {"123##1" + repeat("11", 65), "payload too long"},
        {"123#1 122", "separator inside a byte"},
        {"123#" + repeat("11", 9), "payload too long"},
        {"123#" + repeat("11", 8) + "1", "odd number of payload digits"},
        {"123#" + repeat("11", 8) + "ZZ", "payload is not hexadecimal"},  // the 9th byte never completes
        {"123#" + repeat("11", 9) + "ZZ", "payload too long"},            // count tested when a byte completes
        {"123#11#22", "payload is not hexadecimal"},
        {"123#1Z", "payload is not hexadecimal"},
        {"123#1", "odd number of payload digits"},
    };
    // Every failure has the form "invalid CAN frame '<whole text>': <reason>", with the text
    // quoted unchanged.
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        const auto parsed = parseFrame(text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().code, ErrorCode::InvalidArgument);
        EXPECT_EQ(parsed.error().osError, 0);
        EXPECT_EQ(parsed.error().message, "invalid CAN frame '" + text + "': " + reason);
    }
}

// Standard identifiers are printed with at least 3 hex digits and extended ones with 8. FD frames
// print "##" and a nibble in which Brs is 1 and Esi is 2, so Fd|Esi gives "2".
TEST(FormatFrame, WritesZeroFilledIdentifiersAndTheFlagsDigit) {
    EXPECT_EQ(formatFrame(frameOf(0x5, 0, 0)), "005#");
    EXPECT_EQ(formatFrame(frameOf(0x5, Ext, 0)), "00000005#");
    EXPECT_EQ(formatFrame(frameOf(0x5, Fd | Esi, 0)), "005##2");
    EXPECT_EQ(formatFrame(frameOf(0x5, Rtr, 0)), "005#R");
    // On an FD frame the remote bit is dropped and the payload is written: len 1 with 0x0A gives
    // "##0" followed by "0A".
    EXPECT_EQ(formatFrame(frameOf(0x5, Fd | Rtr, 1, {0x0A})), "005##00A");  // remote ignored on FD
    // Not validated: a too-wide identifier still prints whole, as %03X would.
    EXPECT_EQ(formatFrame(frameOf(0xABCD, 0, 0)), "ABCD#");
    // A length beyond the payload array never reads past it.
    EXPECT_EQ(formatFrame(frameOf(0x1, 0, 200)).size(), 4u + 2 * 64);
}

// Any valid frame the parser can produce survives formatting and parsing back.
TEST(Notation, RoundTripOfGeneratedFrames) {
    // A fixed seed makes any failing frame reproducible from the iteration count.
    std::mt19937 rng(20261216);
    // Returns a uniform value in [0, below-1]; below must be at least 1.
    auto pick = [&](std::uint32_t below) { return std::uniform_int_distribution<std::uint32_t>(0, below - 1)(rng); };
    for (int i = 0; i < 20000; ++i) {
        CanFrame frame;
        const bool extended = pick(2) != 0;
        frame.flags = extended ? Ext : 0;
        // Identifiers span the full 11-bit (below 0x800) or 29-bit (below 0x20000000) range.
        frame.id = extended ? pick(0x20000000) : pick(0x800);
        // There are three kinds, equally likely: classic data with len 0..8, remote with len 0..8,
        // and FD with len taken from one of the 16 DLC codes.
        switch (pick(3)) {
        case 0:
            frame.len = static_cast<std::uint8_t>(pick(9));
            break;
        case 1:
            frame.flags |= Rtr;
            frame.len = static_cast<std::uint8_t>(pick(9));
            break;
        default:
            frame.flags |= Fd | (pick(2) ? Brs : 0) | (pick(2) ? Esi : 0);
            frame.len = dlcToLength(static_cast<std::uint8_t>(pick(16)));
            break;
        }
        // Remote frames keep zero data, because the remote text carries only a length and the
        // parsed frame has zero data.
        if (!frame.has(Rtr))
            for (std::size_t b = 0; b < frame.len; ++b) frame.data[b] = static_cast<std::uint8_t>(pick(256));
        const std::string text = formatFrame(frame);
        const auto back = parseFrame(text);
        ASSERT_TRUE(back.ok()) << text << ": " << back.error().message;
        // Equality after the round trip is the whole contract: the text format must carry every
        // field the generator sets.
        ASSERT_EQ(back.value(), frame) << text;
    }
}

}  // namespace
}  // namespace ruvo
