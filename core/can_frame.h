#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/result.h"

namespace ruvo {

// Bits of CanFrame::flags. 0x20, 0x40 and 0x80 carry no meaning.
namespace FrameFlags {
inline constexpr std::uint8_t Extended = 0x01;  // 29-bit identifier
inline constexpr std::uint8_t Fd = 0x02;        // CAN FD frame
inline constexpr std::uint8_t Brs = 0x04;       // bit-rate switch (CAN FD only)
inline constexpr std::uint8_t Esi = 0x08;       // error-state indicator (CAN FD only)
inline constexpr std::uint8_t Remote = 0x10;    // remote request (classic only)
}  // namespace FrameFlags

inline constexpr std::size_t kMaxClassicLength = 8;
inline constexpr std::size_t kMaxFdLength = 64;
inline constexpr std::uint32_t kMaxStandardId = 0x7FF;
inline constexpr std::uint32_t kMaxExtendedId = 0x1FFFFFFF;

// One classic or FD frame. Bytes of data from index len on are always 0.
struct CanFrame {
    std::int64_t timestampNs = 0;    // receive time, steady clock; 0 when not received
    std::int64_t hwTimestampNs = 0;  // raw hardware time in the device's time base; 0 when none
    std::uint32_t id = 0;            // without flag bits
    std::uint8_t len = 0;            // payload length (requested length for remote frames)
    std::uint8_t flags = 0;          // FrameFlags
    std::array<std::uint8_t, kMaxFdLength> data{};

    bool has(std::uint8_t flag) const noexcept { return (flags & flag) != 0; }
    friend bool operator==(const CanFrame&, const CanFrame&) = default;
};

// CAN FD length of a data length code; DLCs above 15 count as 15.
std::uint8_t dlcToLength(std::uint8_t dlc) noexcept;
// Smallest DLC whose length holds `length` bytes; 15 above 48.
std::uint8_t lengthToDlc(std::size_t length) noexcept;
// Smallest valid CAN FD length that holds `count` bytes; 64 above 48.
std::uint8_t paddedFdLength(std::size_t count) noexcept;

// Identifier, length and flag rules; allocates only on failure.
Result<void> validateFrame(const CanFrame& frame);

}  // namespace ruvo
