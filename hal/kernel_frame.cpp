/*
 * Converts between CanFrame and the kernel's SocketCAN frame layout held in a fixed byte buffer.
 * The static_asserts tie the offsets and sizes to struct can_frame and canfd_frame, so both
 * layouts are read and written through the canfd_frame offsets. encodeKernelFrame fills the buffer
 * and returns how many bytes to write; decodeKernelFrame uses the received message length to tell
 * classic from FD.
 */
#include "hal/kernel_frame.h"

#include <linux/can.h>

#include <algorithm>
#include <cstring>

namespace ruvo::hal {

namespace {

// Offsets inside struct canfd_frame; struct can_frame shares the first 16 bytes.
constexpr std::size_t kCanIdOffset = offsetof(struct canfd_frame, can_id);
constexpr std::size_t kLenOffset = offsetof(struct canfd_frame, len);
constexpr std::size_t kFlagsOffset = offsetof(struct canfd_frame, flags);
constexpr std::size_t kDataOffset = offsetof(struct canfd_frame, data);

static_assert(sizeof(struct can_frame) == kClassicMtu && CAN_MTU == kClassicMtu);
static_assert(sizeof(struct canfd_frame) == kFdMtu && CANFD_MTU == kFdMtu);
static_assert(kDataOffset + CANFD_MAX_DLEN == kFdMtu);
// This check is what lets a classic frame share the FD offsets for len and data.
static_assert(offsetof(struct can_frame, data) == kDataOffset && offsetof(struct can_frame, len) == kLenOffset);

}  // namespace

std::size_t encodeKernelFrame(const CanFrame& frame, KernelFrameBytes& out) noexcept {
    // Clearing first zeroes the padding and unused data bytes, so nothing from an earlier frame is
    // carried over.
    out.fill(0);
    std::uint32_t canId = frame.id;
    if (frame.has(FrameFlags::Extended)) canId |= CAN_EFF_FLAG;
    if (frame.has(FrameFlags::Remote)) canId |= CAN_RTR_FLAG;
    std::memcpy(out.data() + kCanIdOffset, &canId, sizeof canId);

    const bool fd = frame.has(FrameFlags::Fd);
    // len is clamped to the format's maximum, so a classic frame never copies more than
    // kMaxClassicLength bytes.
    const std::size_t len = std::min<std::size_t>(frame.len, fd ? kMaxFdLength : kMaxClassicLength);
    out[kLenOffset] = static_cast<std::uint8_t>(len);
    if (fd) {
        std::uint8_t flags = 0;
        if (frame.has(FrameFlags::Brs)) flags |= CANFD_BRS;
        if (frame.has(FrameFlags::Esi)) flags |= CANFD_ESI;
        out[kFlagsOffset] = flags;
    }
    std::memcpy(out.data() + kDataOffset, frame.data.data(), len);
    // The returned size tells the socket whether the kernel receives a classic or an FD frame.
    return fd ? kFdMtu : kClassicMtu;
}

std::uint32_t kernelCanId(std::span<const std::uint8_t, kFdMtu> bytes) noexcept {
    std::uint32_t canId = 0;
    std::memcpy(&canId, bytes.data() + kCanIdOffset, sizeof canId);
    return canId;
}

void decodeKernelFrame(std::span<const std::uint8_t, kFdMtu> bytes, std::size_t msgLen, CanFrame& out) noexcept {
    const std::uint32_t canId = kernelCanId(bytes);
    std::uint8_t flags = 0;
    if (canId & CAN_EFF_FLAG) flags |= FrameFlags::Extended;
    if (canId & CAN_RTR_FLAG) flags |= FrameFlags::Remote;
    // The mask chosen by the EFF bit drops the flag bits and keeps 29 or 11 identifier bits.
    out.id = (canId & CAN_EFF_FLAG) ? (canId & CAN_EFF_MASK) : (canId & CAN_SFF_MASK);

    std::size_t len = bytes[kLenOffset];
    // Only the message length tells FD from classic; the flags byte is read for FD frames only.
    if (msgLen == kFdMtu) {
        flags |= FrameFlags::Fd;
        if (bytes[kFlagsOffset] & CANFD_BRS) flags |= FrameFlags::Brs;
        if (bytes[kFlagsOffset] & CANFD_ESI) flags |= FrameFlags::Esi;
        len = std::min(len, kMaxFdLength);
    } else {
        len = std::min(len, kMaxClassicLength);
    }
    out.flags = flags;
    out.len = static_cast<std::uint8_t>(len);
    // The record is reused from batch to batch: the bytes after len must be cleared.
    std::memcpy(out.data.data(), bytes.data() + kDataOffset, len);
    std::memset(out.data.data() + len, 0, out.data.size() - len);
}

}  // namespace ruvo::hal
