/*
 * Covers the error vocabulary and the Result type. It checks code names and their fallback, how
 * errorText chooses between message and name, the errno-to-code table, and systemError's "context:
 * strerror" messages. It then checks value and error holding, including move-only values, early
 * return through RUVO_TRY, and the abort with a fixed stderr line on access to the wrong
 * alternative.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/result.h"

namespace ruvo {
namespace {

// Codes 0..10 each have a fixed name; every other value, up to 255, gives "unknown error".
TEST(ErrorCodeName, GivesTheFixedTextsAndUnknownAbove10) {
    const std::pair<int, const char*> cases[] = {
        {0, "invalid argument"}, {1, "not found"},   {2, "permission denied"}, {3, "I/O error"},
        {4, "timeout"},          {5, "would block"}, {6, "not open"},          {7, "already open"},
        {8, "unsupported"},      {9, "protocol error"}, {10, "closed"},        {11, "unknown error"},
        {200, "unknown error"},  {255, "unknown error"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(errorCodeName(static_cast<ErrorCode>(value)), text) << value;
}

// A non-empty message is returned as is; an empty one falls back to the code's name.
TEST(ErrorText, MessageWinsOverTheCodeText) {
    EXPECT_EQ(errorText(Error{ErrorCode::Timeout, "", 0}), "timeout");
    EXPECT_EQ(errorText(Error{ErrorCode::Timeout, "link gone", 0}), "link gone");
    EXPECT_EQ(errorText(Error{static_cast<ErrorCode>(200), "", 0}), "unknown error");
}

// Only the listed errno values map to specific codes. Everything else maps to IoError, including
// 0, negatives, EINTR, EBUSY and an out-of-range number.
TEST(ErrorCodeFromErrno, MapsTheListedNumbersAndNothingElse) {
    const std::pair<int, ErrorCode> cases[] = {
        {EINVAL, ErrorCode::InvalidArgument}, {ERANGE, ErrorCode::InvalidArgument},
        {ENOENT, ErrorCode::NotFound},        {ENXIO, ErrorCode::NotFound},
        {ENODEV, ErrorCode::NotFound},        {EPERM, ErrorCode::PermissionDenied},
        {EACCES, ErrorCode::PermissionDenied}, {ETIMEDOUT, ErrorCode::Timeout},
        {EAGAIN, ErrorCode::WouldBlock},      {EWOULDBLOCK, ErrorCode::WouldBlock},
        {ENOBUFS, ErrorCode::WouldBlock},     {EOPNOTSUPP, ErrorCode::Unsupported},
        {ENOTSUP, ErrorCode::Unsupported},    {0, ErrorCode::IoError},
        {-1, ErrorCode::IoError},             {EINTR, ErrorCode::IoError},
        {EBUSY, ErrorCode::IoError},          {ENETDOWN, ErrorCode::IoError},
        {EIO, ErrorCode::IoError},            {100000, ErrorCode::IoError},
    };
    for (const auto& [errnum, code] : cases) EXPECT_EQ(errorCodeFromErrno(errnum), code) << errnum;
}

TEST(SystemError, KeepsTheGivenCodeAndFormsContextColonText) {
    const Error error = systemError(ErrorCode::IoError, ENODEV, "bind to can0");
    EXPECT_EQ(error.code, ErrorCode::IoError);
    EXPECT_EQ(error.osError, ENODEV);
    EXPECT_EQ(error.message, std::string{"bind to can0: "} + std::strerror(ENODEV));

    // An empty context still keeps the ": " prefix.
    EXPECT_EQ(systemError(ErrorCode::IoError, EIO, "").message, std::string{": "} + std::strerror(EIO));
    // An unknown number still gets whatever text the system has for it.
    EXPECT_EQ(systemError(ErrorCode::IoError, 9999, "x").message, std::string{"x: "} + std::strerror(9999));
}

TEST(Result, HoldsAValueOrAnError) {
    // Result converts implicitly from a value or from an Error, so functions can return either one
    // directly.
    Result<int> good = 42;
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good.value(), 42);

    Result<int> bad = Error{ErrorCode::NotFound, "gone", 2};
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "gone");

    // A default Result<void> is a success; constructed from any Error, even a default one, it is a
    // failure.
    EXPECT_TRUE(Result<void>{}.ok());
    EXPECT_FALSE(Result<void>{Error{}}.ok());

    // Move-only values move in and out.
    Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
    // value() on an rvalue Result moves the held object out, which a unique_ptr needs.
    std::unique_ptr<int> taken = std::move(owned).value();
    EXPECT_EQ(*taken, 7);
}

// Fails for odd n, which gives RUVO_TRY an error to pass on.
Result<int> half(int n) {
    if (n % 2 != 0) return Error{ErrorCode::InvalidArgument, "odd", 0};
    return n / 2;
}

// RUVO_TRY yields the value or returns the error at once. quarter(8) gives 4 and then 2;
// quarter(6) gives 3, and half(3) fails with "odd".
Result<int> quarter(int n) {
    const int h = RUVO_TRY(half(n));
    return RUVO_TRY(half(h));
}

TEST(Result, TryPassesTheFirstErrorOn) {
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(6).error().message, "odd");
}

TEST(ResultDeathTest, WrongAlternativePrintsTheFatalLineAndAborts) {
    // The threadsafe style re-executes the test binary for each death check instead of only
    // forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Result<int> failed = Error{ErrorCode::NotOpen, "", 0};
    // The anchors require stderr to be exactly this one line; "not open" is the text for NotOpen,
    // since the message is empty.
    EXPECT_DEATH((void)failed.value(), "^ruvo: accessed value of failed Result: not open\n$");
    Result<void> succeeded;
    EXPECT_DEATH((void)succeeded.error(), "^ruvo: accessed error of successful Result\n$");
    Result<int> value = 1;
    EXPECT_DEATH((void)value.error(), "^ruvo: accessed error of successful Result\n$");
}

}  // namespace
}  // namespace ruvo
