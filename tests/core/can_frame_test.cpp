/*
 * Checks the frame rules that validateFrame enforces and the conversions between DLC codes and FD
 * payload lengths. The rule table is ordered so that rows breaking two rules show which rule is
 * checked first, and each failing row names its exact message. The conversion test pins both table
 * directions and paddedFdLength, then ties padding back to validation: every padded length from 0
 * to 64 must pass as an FD frame.
 */
#include <gtest/gtest.h>

#include "core/can_frame.h"

namespace ruvo {
namespace {

// Short aliases for the flag bits, so that each table row fits on one line and flags combine with
// |.
constexpr std::uint8_t Ext = FrameFlags::Extended, Fd = FrameFlags::Fd, Brs = FrameFlags::Brs,
                       Esi = FrameFlags::Esi, Rtr = FrameFlags::Remote;

struct ValidationCase {
    std::uint32_t id;
    std::uint8_t len;
    std::uint8_t flags;
    const char* failure;  // null: valid
};

// A row with two faults expects only the first rule's message. For example, id 0x800 with length
// 20 reports the identifier, so identifiers are checked before lengths. Classic identifiers stop
// at 0x7FF, while the Extended flag raises the limit to 0x1FFFFFFF.
TEST(ValidateFrame, RulesInTheirOrder) {
    const ValidationCase cases[] = {
        {0x7FF, 8, 0, nullptr},
        {0x800, 0, 0, "CAN identifier out of range"},
        {0x800, 20, 0, "CAN identifier out of range"},  // identifier before length
        {0x800, 0, Ext, nullptr},
        {0x1FFFFFFF, 0, Ext, nullptr},
        {0x20000000, 0, Ext, "CAN identifier out of range"},
        {0x20000000, 0, Ext | Fd, "CAN identifier out of range"},
        {0x123, 8, Fd, nullptr},
        {0x123, 12, Fd, nullptr},
        {0x123, 64, Fd, nullptr},
        {0x123, 9, Fd, "invalid CAN FD payload length"},
        {0x123, 13, Fd, "invalid CAN FD payload length"},
        {0x123, 65, Fd, "invalid CAN FD payload length"},
        {0x123, 255, Fd, "invalid CAN FD payload length"},
        {0x123, 3, Fd | Rtr, "CAN FD does not support remote frames"},
        {0x123, 9, Fd | Rtr, "invalid CAN FD payload length"},  // length before remote
        {0x123, 0, Fd | Brs | Esi, nullptr},
        {0x123, 9, Brs, "classic CAN payload longer than 8 bytes"},  // length before flags
        {0x123, 255, 0, "classic CAN payload longer than 8 bytes"},
        {0x123, 8, Rtr, nullptr},
        {0x123, 0, Rtr | Esi, "BRS/ESI flags require a CAN FD frame"},
        {0x123, 1, Brs, "BRS/ESI flags require a CAN FD frame"},
        {0x123, 8, 0x20 | 0x40 | 0x80, nullptr},  // meaningless high bits are ignored
    };
    for (const auto& c : cases) {
        // A fresh frame for each row, so fields the row does not set keep CanFrame's defaults.
        CanFrame frame;
        frame.id = c.id;
        frame.len = c.len;
        frame.flags = c.flags;
        const auto result = validateFrame(frame);
        // The row's id and flags are traced in hex, so a failing expectation names its row.
        SCOPED_TRACE(testing::Message() << std::hex << "id 0x" << c.id << " len " << std::dec << int(c.len)
                                        << " flags 0x" << std::hex << int(c.flags));
        if (c.failure == nullptr) {
            EXPECT_TRUE(result.ok());
        } else {
            // ASSERT rather than EXPECT, so error() is never read from a successful result. Every
            // failing row must be an InvalidArgument with no OS error.
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().code, ErrorCode::InvalidArgument);
            EXPECT_EQ(result.error().osError, 0);
            EXPECT_EQ(result.error().message, c.failure);
        }
    }
}

TEST(FdLengths, ConversionsFollowTheDlcTable) {
    // DLCs 0 to 8 map to themselves and 9 to 15 map to 12 through 64. Any code above 15 gives 64,
    // as 16, 200 and 255 show.
    const std::pair<int, int> dlcToLen[] = {{0, 0}, {8, 8}, {9, 12}, {10, 16}, {11, 20}, {12, 24},
                                            {13, 32}, {14, 48}, {15, 64}, {16, 64}, {200, 64}, {255, 64}};
    for (auto [dlc, len] : dlcToLen) EXPECT_EQ(dlcToLength(static_cast<std::uint8_t>(dlc)), len) << dlc;

    // Lengths round up to the next DLC: 13 needs 16 bytes, so it gives 10, and anything over 64,
    // such as 1000, gives 15.
    const std::pair<std::size_t, int> lenToDlc[] = {{0, 0}, {5, 5}, {8, 8}, {9, 9}, {12, 9}, {13, 10}, {16, 10},
                                                    {17, 11}, {24, 12}, {25, 13}, {33, 14}, {48, 14}, {49, 15},
                                                    {64, 15}, {1000, 15}};
    for (auto [len, dlc] : lenToDlc) EXPECT_EQ(lengthToDlc(len), dlc) << len;

    // Counts round up to the next valid FD length, for example 9 to 12 and 33 to 48. Counts over
    // 64 still give 64.
    const std::pair<std::size_t, int> padded[] = {{0, 0}, {5, 5}, {9, 12}, {17, 20}, {21, 24}, {33, 48},
                                                  {49, 64}, {64, 64}, {100, 64}};
    for (auto [count, len] : padded) EXPECT_EQ(paddedFdLength(count), len) << count;

    // Every padded length is itself a valid FD length.
    for (std::size_t count = 0; count <= 64; ++count) {
        // Padding must never shrink the count, and the result must always pass validation as an FD
        // frame.
        CanFrame frame;
        frame.flags = Fd;
        frame.len = paddedFdLength(count);
        EXPECT_GE(frame.len, count);
        EXPECT_TRUE(validateFrame(frame).ok()) << count;
    }
}

}  // namespace
}  // namespace ruvo
