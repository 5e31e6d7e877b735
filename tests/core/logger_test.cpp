/*
 * Tests the process-wide logger and setThreadName. The logger lives in spdlog's global registry,
 * so each logger case runs in a death-test child that starts with a fresh registry. The child
 * reports by exit code, and each non-zero code names the check that failed. The cases cover
 * concurrent first calls creating one logger, reuse of a logger the host registered as "ruvo"
 * first, and the default layout on stderr. The thread-name case checks the byte limit on names.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <thread>

#include "core/logger.h"
#include "core/thread_name.h"

namespace ruvo {
namespace {

// The logger is process-wide, so each case that needs a fresh registry runs in a
// child process (death-test machinery with exit code 0).
TEST(LoggerDeathTest, ConcurrentFirstCallsCreateOneLogger) {
    // The threadsafe style re-runs the test binary for the child instead of only forking the
    // parent. This keeps the threads spawned inside the body apart from the runner's state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // All eight threads must get the same non-null pointer, and it must be the one registered as
    // "ruvo" at info level with a single sink. Codes 1 to 3 tell which of these checks failed.
    EXPECT_EXIT(
        {
            spdlog::logger* seen[8] = {};
            std::thread threads[8];
            for (int i = 0; i < 8; ++i) threads[i] = std::thread([&seen, i] { seen[i] = logger(); });
            for (auto& t : threads) t.join();
            for (auto* p : seen)
                if (p != seen[0] || p == nullptr) std::_Exit(1);
            auto registered = spdlog::get("ruvo");
            if (registered.get() != seen[0] || registered->level() != spdlog::level::info) std::_Exit(2);
            if (registered->sinks().size() != 1) std::_Exit(3);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// The host's logger uses an ostream sink with pattern "%v", so the exact text "hello 42" proves
// that logger() returned it and did not make its own.
TEST(LoggerDeathTest, UsesALoggerTheHostRegisteredFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::ostringstream out;
            auto mine = std::make_shared<spdlog::logger>("ruvo", std::make_shared<spdlog::sinks::ostream_sink_st>(out));
            mine->set_pattern("%v");
            spdlog::register_logger(mine);
            if (logger() != mine.get()) std::_Exit(1);
            logger()->info("hello {}", 42);
            std::_Exit(out.str() == "hello 42\n" ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

// The regex requires the info and warning lines and nothing else. This shows debug is filtered out
// and the timestamp, name and level layout is used.
TEST(LoggerDeathTest, DefaultLayoutOnStderrInfoAndUpOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // stderr of a death-test child is a pipe: no colour codes.
    EXPECT_EXIT(
        {
            logger()->debug("not shown");
            logger()->info("shown {}", 1);
            logger()->warn("warned");
            std::_Exit(0);
        },
        testing::ExitedWithCode(0),
        "^\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+\\] \\[ruvo\\] \\[info\\] shown 1\n"
        "\\[[0-9-]+ [0-9:.]+\\] \\[ruvo\\] \\[warning\\] warned\n$");
}

// The buffer is larger than the 16 bytes the kernel keeps, so the read never truncates.
std::string currentThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Linux keeps 15 bytes of a thread name plus the terminating NUL. The names are set on a separate
// thread, so the runner's own thread name stays untouched.
TEST(SetThreadName, CutsToFifteenBytes) {
    std::string shortName, longName, utf8Name;
    std::thread([&] {
        setThreadName("rx-can0");
        shortName = currentThreadName();
        setThreadName("rx-abcdefghijklmnopqrs");
        longName = currentThreadName();
        // The cut counts bytes, not characters: "rx-abcdefghijk" is 14 bytes, so only the first
        // byte of the two-byte character survives.
        setThreadName("rx-abcdefghijk\xC3\xA4");  // a two-byte character at bytes 14 and 15
        utf8Name = currentThreadName();
    }).join();
    EXPECT_EQ(shortName, "rx-can0");
    EXPECT_EQ(longName, "rx-abcdefghijkl");
    EXPECT_EQ(utf8Name, "rx-abcdefghijk\xC3");
}

}  // namespace
}  // namespace ruvo
