#pragma once

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.h"

namespace ruvo {

// Writes the fatal line for a misused Result to stderr and aborts.
// error is null when error() was called on a success.
[[noreturn]] void failedResultAccess(const Error* error);

// Either a value or an Error. Test ok() before value() or error().
template <typename T>
class [[nodiscard]] Result {
public:
    template <typename U = T>
        requires std::constructible_from<T, U&&> && (!std::same_as<std::remove_cvref_t<U>, Error>) &&
                 (!std::same_as<std::remove_cvref_t<U>, Result>)
    Result(U&& value) : storage_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Error error) : storage_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return storage_.index() == 0; }

    T& value() & {
        if (!ok()) failedResultAccess(std::get_if<1>(&storage_));
        return *std::get_if<0>(&storage_);
    }
    const T& value() const& {
        if (!ok()) failedResultAccess(std::get_if<1>(&storage_));
        return *std::get_if<0>(&storage_);
    }
    T&& value() && { return std::move(value()); }

    Error& error() & {
        if (ok()) failedResultAccess(nullptr);
        return *std::get_if<1>(&storage_);
    }
    const Error& error() const& {
        if (ok()) failedResultAccess(nullptr);
        return *std::get_if<1>(&storage_);
    }
    Error&& error() && { return std::move(error()); }

private:
    std::variant<T, Error> storage_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const noexcept { return !error_.has_value(); }

    Error& error() & {
        if (ok()) failedResultAccess(nullptr);
        return *error_;
    }
    const Error& error() const& {
        if (ok()) failedResultAccess(nullptr);
        return *error_;
    }
    Error&& error() && { return std::move(error()); }

private:
    std::optional<Error> error_;
};

}  // namespace ruvo

// Evaluates a Result expression; on failure returns its Error from the enclosing
// function, otherwise yields the value (nothing for Result<void>). GCC statement
// expression, in the manner of SerenityOS's TRY.
#define RUVO_TRY(expression)                                                  \
    ({                                                                        \
        auto _ruvo_result = (expression);                                     \
        if (!_ruvo_result.ok()) return std::move(_ruvo_result).error();       \
        ::ruvo::detail::takeValue(std::move(_ruvo_result));                   \
    })

namespace ruvo::detail {
template <typename T>
T takeValue(Result<T>&& result) {
    return std::move(result).value();
}
inline void takeValue(Result<void>&&) {}
}  // namespace ruvo::detail
