#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/open_file_limit.h"
#include "tests/core/child_process.h"

// The limit and the once flag are process-wide, so every case runs in a child
// and this test process never calls raiseOpenFileLimit itself.

namespace ruvo {
namespace {

using test::runInChild;
using test::writeStderr;

constexpr const char* secondCallMarker = "-- second call --\n";

std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

rlim_t softLimit() {
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
}

// In the child: sets the limits and raises from several threads at once; then
// lowers the soft limit again and, after a marker line, calls once more, which
// must leave it lowered. Exit code 0 when both steps did what they should.
int raiseWith(rlim_t soft, rlim_t hard) {
    const rlimit wanted{soft, hard};
    if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) return 10;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(raiseOpenFileLimit);
    for (auto& thread : threads) thread.join();
    if (softLimit() != hard) return 11;

    if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) return 12;
    writeStderr(secondCallMarker);
    raiseOpenFileLimit();
    return softLimit() == soft ? 0 : 13;  // once per process: not raised again
}

rlim_t currentHardLimit() {
    rlimit limit{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    return limit.rlim_max;
}

TEST(RaiseOpenFileLimit, RaisesOnceAndLogsBothNumbersOnce) {
    // Lowering the hard limit is always allowed, so 524288 works where the current
    // hard limit is at least that; otherwise use what there is.
    const rlim_t hard = std::min<rlim_t>(currentHardLimit(), 524288);
    if (hard <= 1024) GTEST_SKIP() << "hard open-file limit " << hard << " leaves nothing to raise from 1024";
    const auto outcome = runInChild([hard] { return raiseWith(1024, hard); });
    ASSERT_EQ(outcome.exitCode, 0) << outcome.stderrText;

    const std::string line = "open file limit raised from 1024 to " + std::to_string(hard);
    EXPECT_EQ(countOf(outcome.stderrText, line), 1u) << outcome.stderrText;
    EXPECT_NE(outcome.stderrText.find("info"), std::string::npos) << outcome.stderrText;
    // Exactly one line, and it came before the second call.
    EXPECT_EQ(countOf(outcome.stderrText, "\n"), 2u) << outcome.stderrText;
    EXPECT_LT(outcome.stderrText.find(line), outcome.stderrText.find(secondCallMarker)) << outcome.stderrText;
}

TEST(RaiseOpenFileLimit, EqualLimitsStaySilent) {
    const rlim_t hard = std::min<rlim_t>(currentHardLimit(), 4096);
    const auto outcome = runInChild([hard] { return raiseWith(hard, hard); });
    ASSERT_EQ(outcome.exitCode, 0) << outcome.stderrText;
    EXPECT_EQ(outcome.stderrText, secondCallMarker);
}

}  // namespace
}  // namespace ruvo
