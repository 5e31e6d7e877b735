#include "hal/interface_name.h"

#include <net/if.h>

#include <string>

namespace ruvo::hal {
namespace {

// The name between quotes, with control bytes, the backslash and the quote escaped:
// a name that is refused may hold a line break or a terminal's escape sequence.
std::string quoted(std::string_view name) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "'";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\'') {
            text += '\\';
            text += c;
        } else if (c == '\t') {
            text += "\\t";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\r') {
            text += "\\r";
        } else if (byte < 0x20 || byte == 0x7F) {
            text += "\\x";
            text += kHex[byte >> 4];
            text += kHex[byte & 0xF];
        } else {
            text += c;  // bytes of UTF-8 included
        }
    }
    return text + "'";
}

Error invalid(std::string_view name, std::string_view reason) {
    return Error{ErrorCode::InvalidArgument, "interface name " + quoted(name) + " is not valid: " + std::string{reason},
                 0};
}

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

Result<void> checkInterfaceName(std::string_view name) {
    if (name.empty()) return Error{ErrorCode::InvalidArgument, "no CAN interface given", 0};
    // The kernel keeps a name in IFNAMSIZ bytes with its NUL.
    if (name.size() >= IFNAMSIZ)
        return Error{ErrorCode::InvalidArgument,
                     "interface name " + quoted(name) + " is too long: interface names have at most " +
                         std::to_string(IFNAMSIZ - 1) + " bytes",
                     0};
    if (name == "." || name == "..") return invalid(name, "an interface cannot be named '.' or '..'");
    for (const char c : name) {
        if (c == '/' || c == ':' || asciiSpace(c))
            return invalid(name, "interface names cannot contain '/', ':' or white space");
        // The kernel's isspace counts 0xA0 (no-break space in Latin-1) too. It is also
        // part of UTF-8 characters such as 'à' (C3 A0), so it gets words of its own.
        if (static_cast<unsigned char>(c) == 0xA0)
            return invalid(name, "interface names cannot contain the byte 0xA0, which the kernel counts as white space");
    }
    return {};
}

}  // namespace ruvo::hal
