// parseFrame never crashes; a parsed frame is valid and survives the round trip;
// a failure quotes the whole text and gives one of the known reasons.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/notation.h"

namespace {

// Must list exactly the reasons parseFrame can give, since any other reason text aborts.
constexpr std::string_view kReasons[] = {
    "missing '#'",
    "identifier must have 3 (standard) or 8 (extended) hex digits",
    "identifier is not hexadecimal",
    "invalid remote frame length",
    "missing CAN FD flags nibble",
    "invalid CAN FD flags nibble",
    "separator inside a byte",
    "payload too long",
    "payload is not hexadecimal",
    "odd number of payload digits",
    "CAN identifier out of range",
};

// "%.*s" bounds the print to text.size(), because the view has no terminator.
[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s: '%.*s'\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

}  // namespace

// Views the raw input bytes as text, with no copy and any byte values.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = ruvo::parseFrame(text);
    if (parsed.ok()) {
        const ruvo::CanFrame& frame = parsed.value();
        if (!ruvo::validateFrame(frame).ok()) fail("parsed frame is invalid", text);
        // Bytes past len must be zero, otherwise equal-looking frames could compare unequal.
        for (std::size_t i = frame.len; i < frame.data.size(); ++i)
            if (frame.data[i] != 0) fail("bytes after len are not zero", text);
        // Formatting a parsed frame and parsing it back must reproduce the frame exactly.
        auto again = ruvo::parseFrame(ruvo::formatFrame(frame));
        if (!again.ok() || !(again.value() == frame)) fail("round trip changed the frame", text);
        return 0;
    }
    const ruvo::Error& error = parsed.error();
    // A failure must quote the whole input between the prefix and "': ".
    const std::string head = "invalid CAN frame '" + std::string(text) + "': ";
    if (error.code != ruvo::ErrorCode::InvalidArgument || error.osError != 0) fail("wrong code", text);
    if (error.message.compare(0, head.size(), head) != 0) fail("message does not quote the text", text);
    // The remainder after the prefix must equal one known reason exactly; extra text counts as
    // unknown.
    const std::string_view reason = std::string_view(error.message).substr(head.size());
    for (std::string_view known : kReasons)
        if (reason == known) return 0;
    fail("unknown reason", text);
}
