#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/can_frame.h"

namespace ruvo::hal {

// Sizes of the kernel's struct can_frame (CAN_MTU) and struct canfd_frame (CANFD_MTU).
inline constexpr std::size_t kClassicMtu = 16;
inline constexpr std::size_t kFdMtu = 72;

// One struct canfd_frame worth of bytes; a struct can_frame fills its first 16.
using KernelFrameBytes = std::array<std::uint8_t, kFdMtu>;

// Overwrites `out` with the kernel layout of a validated frame and returns the
// number of bytes to write: 16 for classic frames, 72 for CAN FD frames.
std::size_t encodeKernelFrame(const CanFrame& frame, KernelFrameBytes& out) noexcept;

// The can_id word of a received kernel frame, host byte order.
std::uint32_t kernelCanId(std::span<const std::uint8_t, kFdMtu> bytes) noexcept;

// Decodes a received data or remote frame. msgLen is the size the kernel reported:
// 72 means CAN FD, anything else classic. Lengths are clamped to 64 or 8, the
// identifier is masked to 29 or 11 bits; timestamps are left to the caller.
void decodeKernelFrame(std::span<const std::uint8_t, kFdMtu> bytes, std::size_t msgLen, CanFrame& out) noexcept;

}  // namespace ruvo::hal
