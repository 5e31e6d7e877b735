/*
 * Converts CAN frames to and from cansend text. parseFrame reads the identifier before '#', then
 * picks the remote, CAN FD or classic form from what follows. It fills the payload through
 * parsePayload and runs validateFrame on the result, and every fault becomes a frameParseError
 * that quotes the text. formatFrame sizes its string once from the flags and length, then writes
 * the digits in place; both directions share the hex tables.
 */
#include "core/notation.h"

#include <algorithm>
#include <array>

namespace ruvo {

namespace {

// Value of each byte as a hexadecimal digit of either case, or -1.
constexpr std::array<std::int8_t, 256> kHexValue = [] {
    std::array<std::int8_t, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = static_cast<std::int8_t>(c >= '0' && c <= '9'   ? c - '0'
                                            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                   : -1);
    return table;
}();

// The cast to unsigned char keeps bytes above 0x7F from indexing the table with a negative value.
constexpr int hexValue(char c) noexcept { return kHexValue[static_cast<unsigned char>(c)]; }

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Reads the payload bytes into frame.data; returns the reason of a fault or null.
const char* parsePayload(std::string_view payload, std::size_t room, CanFrame& frame, std::size_t& count) {
    // A local count: the byte stores could alias one held by reference, which
    // would make the compiler reload and store it for every byte.
    std::size_t n = 0;
    // pending holds a high digit whose partner has not been read yet, or -1 at a byte boundary.
    int pending = -1;
    const char* fault = nullptr;
    for (std::size_t i = 0; i < payload.size(); ++i) {
        const char c = payload[i];
        // Two hex digits at a byte boundary, the usual case: one step for the byte.
        if (pending < 0 && i + 1 < payload.size()) {
            const int high = hexValue(c);
            const int low = hexValue(payload[i + 1]);
            // (high | low) >= 0 only if neither is -1, since OR with a negative int stays
            // negative. A full buffer skips this path so the slow path reports it: with room 1,
            // "AABB" stores 0xAA, holds the first B as pending, and the second B hits n == room.
            if ((high | low) >= 0 && n < room) {
                frame.data[n++] = static_cast<std::uint8_t>(high * 16 + low);
                ++i;
                continue;
            }
        }
        // Separators are allowed between bytes only; "A.B" sets pending to 10 on 'A', then '.'
        // faults.
        if (c == ' ' || c == '.') {
            if (pending >= 0) {
                fault = "separator inside a byte";
                break;
            }
            continue;
        }
        const int value = hexValue(c);
        if (value < 0) {
            fault = "payload is not hexadecimal";
            break;
        }
        if (pending < 0) {
            pending = value;
            continue;
        }
        if (n == room) {
            fault = "payload too long";
            break;
        }
        frame.data[n++] = static_cast<std::uint8_t>(pending * 16 + value);
        pending = -1;
    }
    count = n;
    // A digit still pending means an odd digit count, as in "ABC"; an earlier fault keeps its own
    // reason.
    if (fault == nullptr && pending >= 0) fault = "odd number of payload digits";
    return fault;
}

}  // namespace

Error frameParseError(std::string_view text, std::string_view reason) {
    constexpr std::string_view head = "invalid CAN frame '";
    constexpr std::string_view middle = "': ";
    std::string message;
    // Reserving the exact total lets the four appends run with one allocation.
    message.reserve(head.size() + text.size() + middle.size() + reason.size());
    message.append(head).append(text).append(middle).append(reason);
    return Error{ErrorCode::InvalidArgument, std::move(message), 0};
}

Result<CanFrame> parseFrame(std::string_view text) {
    const auto hash = text.find('#');
    if (hash == std::string_view::npos) return frameParseError(text, "missing '#'");
    // The position of '#' is the identifier's digit count, so 3 marks standard and 8 marks
    // extended.
    if (hash != 3 && hash != 8)
        return frameParseError(text, "identifier must have 3 (standard) or 8 (extended) hex digits");

    CanFrame frame;
    for (std::size_t i = 0; i < hash; ++i) {
        const int value = hexValue(text[i]);
        if (value < 0) return frameParseError(text, "identifier is not hexadecimal");
        // Digits accumulate most significant first: "123" gives 0x123; this loop does no range
        // check.
        frame.id = frame.id * 16 + static_cast<std::uint32_t>(value);
    }
    if (hash == 8) frame.flags |= FrameFlags::Extended;

    const std::string_view rest = text.substr(hash + 1);
    if (!rest.empty() && (rest[0] == 'R' || rest[0] == 'r')) {
        frame.flags |= FrameFlags::Remote;
        // 'R' alone leaves len as constructed; 'R' plus one digit from 0 to 8 sets it, so "123#R3"
        // gives len 3, and anything else is refused.
        if (rest.size() == 2 && rest[1] >= '0' && rest[1] <= '8')
            frame.len = static_cast<std::uint8_t>(rest[1] - '0');
        else if (rest.size() != 1)
            return frameParseError(text, "invalid remote frame length");
    } else if (!rest.empty() && rest[0] == '#') {
        if (rest.size() == 1) return frameParseError(text, "missing CAN FD flags nibble");
        const int fdFlags = hexValue(rest[1]);
        // The nibble after "##" must be 0 to 3: bit 0 sets Brs and bit 1 sets Esi, so "123##3"
        // sets both.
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

    // A validation failure is rewrapped so that the message still quotes the original text.
    if (auto valid = validateFrame(frame); !valid.ok()) return frameParseError(text, valid.error().message);
    return frame;
}

std::string formatFrame(const CanFrame& frame) {
    // Zero-filled to 3 or 8 digits, wider when the identifier needs more (as %03X/%08X would).
    std::size_t idDigits = frame.has(FrameFlags::Extended) ? 8 : 3;
    while (idDigits < 8 && (frame.id >> (4 * idDigits)) != 0) ++idDigits;
    const bool fd = frame.has(FrameFlags::Fd);
    // Fd takes precedence over Remote, so a frame with both flags is printed as FD with its
    // payload.
    const bool remote = !fd && frame.has(FrameFlags::Remote);
    const std::size_t payloadBytes = remote ? 0 : std::min<std::size_t>(frame.len, kMaxFdLength);
    // Worked sizes: "123#R3" is 3 + 1 + 2 = 6, and "123##1AABB" is 3 + 1 + 2 + 2 * 2 = 10.
    const std::size_t size = idDigits + 1 + (fd ? 2 : 0) + (remote ? (frame.len != 0 ? 2 : 1) : 0) + 2 * payloadBytes;

    // Sized once, then written in place: a single allocation at most.
    std::string text(size, '\0');
    char* out = text.data();
    // digit counts down from idDigits - 1 to 0, so the most significant nibble comes first.
    for (std::size_t digit = idDigits; digit-- > 0;) *out++ = kHexDigits[(frame.id >> (4 * digit)) & 0xF];
    *out++ = '#';
    if (fd) {
        *out++ = '#';
        *out++ = static_cast<char>('0' + (frame.has(FrameFlags::Brs) ? 1 : 0) + (frame.has(FrameFlags::Esi) ? 2 : 0));
    } else if (remote) {
        *out++ = 'R';
        // len 0 prints a plain 'R', matching the single byte counted in the size above.
        if (frame.len != 0) *out++ = static_cast<char>('0' + frame.len);
    }
    for (std::size_t i = 0; i < payloadBytes; ++i) {
        *out++ = kHexDigits[frame.data[i] >> 4];
        *out++ = kHexDigits[frame.data[i] & 0xF];
    }
    return text;
}

}  // namespace ruvo
