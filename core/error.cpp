/*
 * Turns error codes and errno values into the library's Error and its text. errorCodeName indexes
 * a fixed table by the code's byte, errorText prefers a stored message over that name, and
 * systemError joins a context with the system's description of an errno.
 */
#include "core/error.h"

#include <array>
#include <cerrno>
#include <cstring>

namespace ruvo {

std::string_view errorCodeName(ErrorCode code) noexcept {
    // The order must match ErrorCode's values 0 to 10; for example, index 5 is "would block".
    static constexpr std::array<std::string_view, 11> names{
        "invalid argument", "not found", "permission denied", "I/O error",
        "timeout",          "would block", "not open",        "already open",
        "unsupported",      "protocol error", "closed",
    };
    const auto index = static_cast<std::size_t>(code);
    return index < names.size() ? names[index] : std::string_view{"unknown error"};
}

std::string errorText(const Error& error) {
    if (!error.message.empty()) return error.message;
    return std::string{errorCodeName(error.code)};
}

ErrorCode errorCodeFromErrno(int errnum) noexcept {
    switch (errnum) {
    case EINVAL:
    case ERANGE: return ErrorCode::InvalidArgument;
    case ENOENT:
    case ENXIO:
    case ENODEV: return ErrorCode::NotFound;
    case EPERM:
    case EACCES: return ErrorCode::PermissionDenied;
    case ETIMEDOUT: return ErrorCode::Timeout;
    case EAGAIN:
    // ENOBUFS joins EAGAIN as WouldBlock; every errno not listed here becomes IoError.
    case ENOBUFS: return ErrorCode::WouldBlock;
    case EOPNOTSUPP: return ErrorCode::Unsupported;
    default: return ErrorCode::IoError;
    }
}

Error systemError(ErrorCode code, int errnum, std::string_view context) {
    // strerror_r (GNU form) keeps this safe on the receive thread too.
    char buffer[128];
    // The GNU form may return a static string and leave buffer unused, so the returned pointer is
    // used, not buffer.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    std::string message;
    message.reserve(context.size() + 2 + std::strlen(text));
    message.append(context).append(": ").append(text);
    return Error{code, std::move(message), errnum};
}

}  // namespace ruvo
