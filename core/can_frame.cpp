/*
 * Maps CAN FD data length codes to payload lengths and back through one 16-entry table, and checks
 * a frame's identifier, length and flags against the classic and FD rules. A length is a valid FD
 * length only when rounding it up to a DLC and back leaves it unchanged.
 */
#include "core/can_frame.h"

namespace ruvo {

namespace {

constexpr std::array<std::uint8_t, 16> kFdLengthOfDlc{0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

// For example, 10 rounds up to DLC 9, whose length is 12, so 10 fails; 12 survives the round trip
// and passes.
bool isFdLength(std::uint8_t len) noexcept { return dlcToLength(lengthToDlc(len)) == len; }

Error ruleBroken(const char* rule) { return Error{ErrorCode::InvalidArgument, rule, 0}; }

}  // namespace

std::uint8_t dlcToLength(std::uint8_t dlc) noexcept { return kFdLengthOfDlc[dlc > 15 ? 15 : dlc]; }

std::uint8_t lengthToDlc(std::size_t length) noexcept {
    if (length <= 8) return static_cast<std::uint8_t>(length);
    std::uint8_t dlc = 9;
    while (dlc < 15 && kFdLengthOfDlc[dlc] < length) ++dlc;
    return dlc;
}

std::uint8_t paddedFdLength(std::size_t count) noexcept { return dlcToLength(lengthToDlc(count)); }

Result<void> validateFrame(const CanFrame& frame) {
    const std::uint32_t limit = frame.has(FrameFlags::Extended) ? kMaxExtendedId : kMaxStandardId;
    if (frame.id > limit) return ruleBroken("CAN identifier out of range");
    if (frame.has(FrameFlags::Fd)) {
        if (frame.len > kMaxFdLength || !isFdLength(frame.len)) return ruleBroken("invalid CAN FD payload length");
        if (frame.has(FrameFlags::Remote)) return ruleBroken("CAN FD does not support remote frames");
        return {};
    }
    if (frame.len > kMaxClassicLength) return ruleBroken("classic CAN payload longer than 8 bytes");
    if (frame.has(FrameFlags::Brs) || frame.has(FrameFlags::Esi)) return ruleBroken("BRS/ESI flags require a CAN FD frame");
    return {};
}

}  // namespace ruvo
