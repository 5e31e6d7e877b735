/*
 * Checks the translation between CanFrame and the kernel's canfd_frame byte layout. Encoding must
 * give the right record size, id flags, length, FD flags and zeroed reserved bytes. Decoding must
 * mask ids, clamp lengths and map flags. Encoding then decoding must return the same frame. Frames
 * are built from text notation with parseFrame.
 */
#include <gtest/gtest.h>

#include <linux/can.h>

#include <cstring>

#include "core/notation.h"
#include "hal/kernel_frame.h"

namespace ruvo::hal {
namespace {

// The classic can_frame shares canfd_frame's leading layout, so these fields read the same for
// 16-byte results.
struct canfd_frame asKernel(const KernelFrameBytes& bytes) {
    struct canfd_frame frame;
    std::memcpy(&frame, bytes.data(), sizeof frame);
    return frame;
}

CanFrame parsed(const char* text) {
    auto frame = parseFrame(text);
    EXPECT_TRUE(frame.ok()) << text;
    return frame.value();
}

TEST(EncodeKernelFrame, ClassicExtendedRemoteAndFdLayouts) {
    struct Case {
        const char* text;
        canid_t canId;
        std::uint8_t len;
        std::uint8_t flags;
        std::size_t size;
    };
    // 16 and 72 are the sizes of the kernel's can_frame and canfd_frame. "#" gives a classic frame
    // and "##" an FD frame, where the following digit sets the flags, 3 giving BRS and ESI. An
    // eight-digit id sets CAN_EFF_FLAG.
    const Case cases[] = {
        {"123#1122", 0x123, 2, 0, 16},
        {"12345678#11", 0x12345678 | CAN_EFF_FLAG, 1, 0, 16},
        {"123#R3", 0x123 | CAN_RTR_FLAG, 3, 0, 16},
        {"12345678#R", 0x12345678 | CAN_EFF_FLAG | CAN_RTR_FLAG, 0, 0, 16},
        {"123##3112233445566778899AABBCC", 0x123, 12, CANFD_BRS | CANFD_ESI, 72},
        {"123##0", 0x123, 0, 0, 72},
    };
    for (const Case& c : cases) {
        KernelFrameBytes bytes;
        bytes.fill(0xEE);  // stale bytes must not survive
        const CanFrame frame = parsed(c.text);
        EXPECT_EQ(encodeKernelFrame(frame, bytes), c.size) << c.text;
        const struct canfd_frame kernel = asKernel(bytes);
        EXPECT_EQ(kernel.can_id, c.canId) << c.text;
        EXPECT_EQ(kernel.len, c.len) << c.text;
        EXPECT_EQ(kernel.flags, c.flags) << c.text;
        EXPECT_EQ(kernel.__res0, 0) << c.text;
        EXPECT_EQ(kernel.__res1, 0) << c.text;
        // Remote frames carry no payload bytes: their data is the zero-filled record.
        for (std::size_t i = 0; i < 64; ++i)
            EXPECT_EQ(kernel.data[i], i < c.len ? frame.data[i] : 0) << c.text << " byte " << i;
    }
}

TEST(EncodeKernelFrame, ClassicFramePayloadBytes) {
    KernelFrameBytes bytes;
    ASSERT_EQ(encodeKernelFrame(parsed("123#1122"), bytes), 16u);
    // Expects can_id in host byte order, 0x123 as 23 01 on a little-endian host, then len 2 at
    // offset 4, three zero bytes and the payload from offset 8.
    const std::uint8_t expected[16] = {0x23, 0x01, 0, 0, 2, 0, 0, 0, 0x11, 0x22, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(bytes.data(), expected, sizeof expected), 0);
}

struct DecodeCase {
    canid_t canId;
    std::uint8_t len;
    std::uint8_t kernelFlags;
    std::size_t msgLen;
    std::uint32_t id;
    std::uint8_t expectedLen;
    std::uint8_t flags;
};

TEST(DecodeKernelFrame, LengthsClampedIdsMaskedFlagsMapped) {
    // 0xFFFF without CAN_EFF_FLAG keeps its 11 low bits, 0x7FF. 0x7FFFFFFF with CAN_EFF_FLAG also
    // carries CAN_RTR_FLAG, so it gives 0x1FFFFFFF as a remote frame. A classic len of 12 clamps
    // to 8 and an FD len of 100 to 64. The unknown flag bit 0x04 is dropped.
    const DecodeCase cases[] = {
        {0x123, 2, 0, 16, 0x123, 2, 0},
        {0xFFFF, 2, 0, 16, 0x7FF, 2, 0},                              // 11-bit id keeps its low bits
        {0x1FFFFFFF | CAN_EFF_FLAG, 8, 0, 16, 0x1FFFFFFF, 8, FrameFlags::Extended},
        {0x7FFFFFFF | CAN_EFF_FLAG, 1, 0, 16, 0x1FFFFFFF, 1, FrameFlags::Extended | FrameFlags::Remote},
        {0x123 | CAN_RTR_FLAG, 3, 0, 16, 0x123, 3, FrameFlags::Remote},
        {0x123, 12, 0, 16, 0x123, 8, 0},                              // classic len above 8
        {0x123, 100, CANFD_BRS | CANFD_ESI | 0x04, 72, 0x123, 64, FrameFlags::Fd | FrameFlags::Brs | FrameFlags::Esi},
        {0x123, 12, CANFD_BRS, 72, 0x123, 12, FrameFlags::Fd | FrameFlags::Brs},
        {0x123, 8, CANFD_BRS, 20, 0x123, 8, 0},                       // odd size reads as classic
    };
    for (const DecodeCase& c : cases) {
        struct canfd_frame kernel;
        std::memset(&kernel, 0, sizeof kernel);
        kernel.can_id = c.canId;
        kernel.len = c.len;
        kernel.flags = c.kernelFlags;
        // Payload byte i holds i + 1, so a copied byte can be told apart from a cleared 0 and from
        // the 0xAA prefill below.
        for (std::size_t i = 0; i < 64; ++i) kernel.data[i] = static_cast<std::uint8_t>(i + 1);
        KernelFrameBytes bytes;
        std::memcpy(bytes.data(), &kernel, sizeof kernel);

        CanFrame frame;
        frame.data.fill(0xAA);  // a reused record: bytes beyond len must be cleared
        decodeKernelFrame(bytes, c.msgLen, frame);
        EXPECT_EQ(frame.id, c.id) << std::hex << c.canId;
        EXPECT_EQ(frame.len, c.expectedLen) << std::hex << c.canId;
        EXPECT_EQ(frame.flags, c.flags) << std::hex << c.canId;
        for (std::size_t i = 0; i < 64; ++i)
            EXPECT_EQ(frame.data[i], i < c.expectedLen ? i + 1 : 0) << std::hex << c.canId << " byte " << i;
    }
}

TEST(KernelFrame, EncodedFramesDecodeToThemselves) {
    // The adjacent literals join into one FD text with 16 data bytes, so the loop covers classic,
    // extended, remote and FD frames.
    for (const char* text : {"123#1122", "12345678#DEADBEEF", "123#R7", "1ABCDEF0##2" "00112233445566778899AABBCCDDEEFF"}) {
        const CanFrame frame = parsed(text);
        KernelFrameBytes bytes;
        const std::size_t size = encodeKernelFrame(frame, bytes);
        CanFrame back;
        // Decoding gets the size that encoding returned, 16 or 72, so it takes the same classic or
        // FD reading.
        decodeKernelFrame(bytes, size, back);
        EXPECT_EQ(back, frame) << text;
    }
}

}  // namespace
}  // namespace ruvo::hal
