#include "core/notation.h"

namespace ruvo {

namespace {

// Value of a hexadecimal digit of either case, or -1.
constexpr int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Reads the payload bytes into frame.data; returns the reason of a fault or null.
const char* parsePayload(std::string_view payload, std::size_t room, CanFrame& frame, std::size_t& count) {
    count = 0;
    int pending = -1;
    for (const char c : payload) {
        if (c == ' ' || c == '.') {
            if (pending >= 0) return "separator inside a byte";
            continue;
        }
        const int value = hexValue(c);
        if (value < 0) return "payload is not hexadecimal";
        if (pending < 0) {
            pending = value;
            continue;
        }
        if (count == room) return "payload too long";
        frame.data[count++] = static_cast<std::uint8_t>(pending * 16 + value);
        pending = -1;
    }
    return pending >= 0 ? "odd number of payload digits" : nullptr;
}

}  // namespace

Error frameParseError(std::string_view text, std::string_view reason) {
    constexpr std::string_view head = "invalid CAN frame '";
    constexpr std::string_view middle = "': ";
    std::string message;
    message.reserve(head.size() + text.size() + middle.size() + reason.size());
    message.append(head).append(text).append(middle).append(reason);
    return Error{ErrorCode::InvalidArgument, std::move(message), 0};
}

Result<CanFrame> parseFrame(std::string_view text) {
    const auto hash = text.find('#');
    if (hash == std::string_view::npos) return frameParseError(text, "missing '#'");
    if (hash != 3 && hash != 8)
        return frameParseError(text, "identifier must have 3 (standard) or 8 (extended) hex digits");

    CanFrame frame;
    for (std::size_t i = 0; i < hash; ++i) {
        const int value = hexValue(text[i]);
        if (value < 0) return frameParseError(text, "identifier is not hexadecimal");
        frame.id = frame.id * 16 + static_cast<std::uint32_t>(value);
    }
    if (hash == 8) frame.flags |= FrameFlags::Extended;

    const std::string_view rest = text.substr(hash + 1);
    if (!rest.empty() && (rest[0] == 'R' || rest[0] == 'r')) {
        frame.flags |= FrameFlags::Remote;
        if (rest.size() == 2 && rest[1] >= '0' && rest[1] <= '8')
            frame.len = static_cast<std::uint8_t>(rest[1] - '0');
        else if (rest.size() != 1)
            return frameParseError(text, "invalid remote frame length");
    } else if (!rest.empty() && rest[0] == '#') {
        if (rest.size() == 1) return frameParseError(text, "missing CAN FD flags nibble");
        const int fdFlags = hexValue(rest[1]);
        if (fdFlags < 0 || fdFlags > 3) return frameParseError(text, "invalid CAN FD flags nibble");
        frame.flags |= FrameFlags::Fd;
        if (fdFlags & 1) frame.flags |= FrameFlags::Brs;
        if (fdFlags & 2) frame.flags |= FrameFlags::Esi;
        std::size_t count = 0;
        if (const char* reason = parsePayload(rest.substr(2), kMaxFdLength, frame, count))
            return frameParseError(text, reason);
        frame.len = paddedFdLength(count);
    } else {
        std::size_t count = 0;
        if (const char* reason = parsePayload(rest, kMaxClassicLength, frame, count))
            return frameParseError(text, reason);
        frame.len = static_cast<std::uint8_t>(count);
    }

    if (auto valid = validateFrame(frame); !valid.ok()) return frameParseError(text, valid.error().message);
    return frame;
}

std::string formatFrame(const CanFrame& frame) {
    std::string text;
    text.reserve(2 * std::size_t{frame.len} + 16);
    const int idDigits = frame.has(FrameFlags::Extended) ? 8 : 3;
    // Zero-filled to the width, wider when the identifier needs more digits (as %03X/%08X).
    int digits = idDigits;
    while (digits < 8 && (frame.id >> (4 * digits)) != 0) ++digits;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) text.push_back(kHexDigits[(frame.id >> shift) & 0xF]);
    text.push_back('#');

    auto appendPayload = [&] {
        for (std::size_t i = 0; i < frame.len && i < kMaxFdLength; ++i) {
            text.push_back(kHexDigits[frame.data[i] >> 4]);
            text.push_back(kHexDigits[frame.data[i] & 0xF]);
        }
    };
    if (frame.has(FrameFlags::Fd)) {
        text.push_back('#');
        text.push_back(static_cast<char>('0' + (frame.has(FrameFlags::Brs) ? 1 : 0) + (frame.has(FrameFlags::Esi) ? 2 : 0)));
        appendPayload();
    } else if (frame.has(FrameFlags::Remote)) {
        text.push_back('R');
        if (frame.len != 0) text.push_back(static_cast<char>('0' + frame.len));
    } else {
        appendPayload();
    }
    return text;
}

}  // namespace ruvo
