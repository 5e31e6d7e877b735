/*
 * Checks the runtime helpers. configDir is resolved from XDG_CONFIG_HOME, then from HOME, without
 * touching the disk. setEnv is checked for setting and replacing, localTime for following the TZ
 * variable, and executablePath for naming this binary. EnvironmentGuard records the variables each
 * test changes and restores them afterwards, so cases do not leak into each other.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime.h"

namespace ruvo {
namespace {

// Saves the named variables and puts them back (or unsets them) on destruction.
class EnvironmentGuard {
public:
    // Records each name with its current value, or nullopt if it is unset, so that unset is
    // restored as unset.
    explicit EnvironmentGuard(std::vector<std::string> names) {
        for (auto& name : names) {
            const char* value = std::getenv(name.c_str());
            saved_.emplace_back(std::move(name), value ? std::optional<std::string>{value} : std::nullopt);
        }
    }
    // Overwrites any value set during the test, or removes the variable if it was unset at the
    // start.
    ~EnvironmentGuard() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

void setOrUnset(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
}

TEST(ConfigDir, FollowsXdgThenHomeWithoutTouchingTheDisk) {
    struct Case {
        const char* xdg;   // null: unset
        const char* home;  // null: unset
        const char* expected;
    };
    // An empty XDG_CONFIG_HOME counts as unset. A trailing slash on HOME gives no doubled
    // separator, and an empty or unset HOME gives an empty path.
    const Case cases[] = {
        {"/x/cfg", "/home/u", "/x/cfg"},
        {"cfg", "/home/u", "cfg"},                      // relative value passed through
        {"/does/not/exist", nullptr, "/does/not/exist"},  // nothing checked on disk
        {"", "/home/u", "/home/u/.config"},
        {nullptr, "/home/u", "/home/u/.config"},
        {nullptr, "/home/u/", "/home/u/.config"},  // no doubled separator
        {nullptr, "/", "/.config"},
        {"", "", ""},
        {nullptr, "", ""},
        {nullptr, nullptr, ""},
    };
    // Created before the loop, so the variables are restored once, after all cases.
    EnvironmentGuard guard{{"XDG_CONFIG_HOME", "HOME"}};
    for (const auto& c : cases) {
        setOrUnset("XDG_CONFIG_HOME", c.xdg);
        setOrUnset("HOME", c.home);
        EXPECT_EQ(configDir().string(), c.expected)
            << "XDG_CONFIG_HOME=" << (c.xdg ? c.xdg : "(unset)") << " HOME=" << (c.home ? c.home : "(unset)");
    }
}

TEST(SetEnv, SetsAndReplaces) {
    EnvironmentGuard guard{{"RUVO_TEST_VARIABLE"}};
    ::unsetenv("RUVO_TEST_VARIABLE");
    EXPECT_EQ(setEnv("RUVO_TEST_VARIABLE", "one"), 0);
    EXPECT_STREQ(std::getenv("RUVO_TEST_VARIABLE"), "one");
    EXPECT_EQ(setEnv("RUVO_TEST_VARIABLE", "two"), 0);
    EXPECT_STREQ(std::getenv("RUVO_TEST_VARIABLE"), "two");
    // setenv rejects names containing '=', and setEnv reports that as a nonzero result.
    EXPECT_NE(setEnv("BAD=NAME", "x"), 0);
}

TEST(LocalTime, ConvertsInTheProcessTimeZone) {
    struct ReloadZone {
        // Declared before the guard, so it is destroyed after it and tzset reloads the restored
        // TZ.
        ~ReloadZone() { ::tzset(); }  // destroyed last: after the guard has restored TZ
    } reload;
    const EnvironmentGuard guard{{"TZ"}};
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    // 86400 + 3661 is one day plus 1 h 1 min 1 s.
    std::tm utc = localTime(86400 + 3661);  // 1970-01-02 01:01:01 UTC
    EXPECT_EQ(utc.tm_year, 70);
    EXPECT_EQ(utc.tm_mon, 0);
    EXPECT_EQ(utc.tm_mday, 2);
    EXPECT_EQ(utc.tm_hour, 1);
    EXPECT_EQ(utc.tm_min, 1);
    EXPECT_EQ(utc.tm_sec, 1);

    ::setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
    ::tzset();
    std::tm east = localTime(86400 + 3661);
    EXPECT_EQ(east.tm_hour, 3);
    EXPECT_EQ(east.tm_gmtoff, 7200);
}

TEST(ExecutablePath, NamesThisTestBinary) {
    const auto path = executablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(path.is_absolute());
    // Tied to the build's test executable name; renaming the target breaks this check.
    EXPECT_EQ(path.filename(), "ruvo_core_tests");
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

}  // namespace
}  // namespace ruvo
