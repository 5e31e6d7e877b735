#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ruvo {

// Category of a failure; the byte value is part of the interface (0 to 10).
enum class ErrorCode : std::uint8_t {
    InvalidArgument = 0,
    NotFound = 1,
    PermissionDenied = 2,
    IoError = 3,
    Timeout = 4,
    WouldBlock = 5,
    NotOpen = 6,
    AlreadyOpen = 7,
    Unsupported = 8,
    ProtocolError = 9,
    Closed = 10,
};

struct Error {
    ErrorCode code = ErrorCode::IoError;
    std::string message;   // what the user reads; no trailing newline; may be empty
    std::int32_t osError = 0;  // errno behind the failure, 0 when no system call failed
};

// Fixed text of a code; "unknown error" for bytes above 10. Never allocates.
std::string_view errorCodeName(ErrorCode code) noexcept;

// The message, or the code's text when the message is empty.
std::string errorText(const Error& error);

ErrorCode errorCodeFromErrno(int errnum) noexcept;

// "<context>: <strerror(errnum)>" with the code given as is. Capture errno right
// after the failed call and pass the same number to errorCodeFromErrno.
Error systemError(ErrorCode code, int errnum, std::string_view context);

}  // namespace ruvo
