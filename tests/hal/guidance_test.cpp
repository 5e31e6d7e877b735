/*
 * Checks the user-facing texts from interfaceNotFoundError and addPermissionHint against strings
 * built in full here. The permission hint is compared with the test binary's own path, and, in a
 * child process that cannot read that path, with the fallback placeholder.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "hal/guidance.h"

namespace ruvo::hal {
namespace {

// The name appears three times: in the message and in both ip commands.
std::string virtualText(const std::string& n) {
    return "virtual CAN interface '" + n +
           "' does not exist. Create it in a terminal: `sudo modprobe vcan && sudo ip link add dev " + n +
           " type vcan && sudo ip link set " + n + " mtu 72 up`";
}
std::string adapterText(const std::string& n) {
    return "CAN interface '" + n + "' not found: is the adapter connected? `ip -br link` lists the interfaces";
}

TEST(InterfaceNotFoundError, VcanPrefixGetsTheCreateCommandOthersTheListCommand) {
    for (const char* name : {"vcan0", "vcan1", "vcan"}) {
        const Error e = interfaceNotFoundError(name);
        EXPECT_EQ(e.code, ErrorCode::NotFound);
        EXPECT_EQ(e.osError, 0);
        EXPECT_EQ(e.message, virtualText(name));
    }
    // The prefix match is case-sensitive and literal, so "VCAN0", "vxcan0", the shorter "vca" and
    // the empty name all get the adapter text.
    for (const char* name : {"can0", "vxcan0", "VCAN0", "vca", ""}) {
        const Error e = interfaceNotFoundError(name);
        EXPECT_EQ(e.code, ErrorCode::NotFound);
        EXPECT_EQ(e.message, adapterText(name)) << name;
    }
}

TEST(AddPermissionHint, OnlyPermissionDeniedGainsTheSetcapSentence) {
    for (ErrorCode code : {ErrorCode::NotFound, ErrorCode::IoError, ErrorCode::Unsupported}) {
        const Error e = addPermissionHint(Error{code, "configure can0: x", 7});
        EXPECT_EQ(e.code, code);
        EXPECT_EQ(e.message, "configure can0: x");
        EXPECT_EQ(e.osError, 7);
    }
    // The hint embeds the executable path, so the expected text reads it the same way from
    // /proc/self/exe.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const Error e = addPermissionHint(Error{ErrorCode::PermissionDenied, "set can0 down: netlink request: x", 1});
    EXPECT_EQ(e.code, ErrorCode::PermissionDenied);
    EXPECT_EQ(e.osError, 1);
    EXPECT_EQ(e.message,
              "set can0 down: netlink request: x. Setting the bitrate needs the right CAP_NET_ADMIN; grant it once in "
              "a terminal, then start the program again: `sudo setcap cap_net_admin+ep " + self + "`");
    // An empty message still gains the hint, so the result starts at offset 0 with ". Setting the
    // bitrate".
    const Error empty = addPermissionHint(Error{ErrorCode::PermissionDenied, "", 13});
    EXPECT_EQ(empty.message.rfind(". Setting the bitrate", 0), 0u);
}

// Where the executable's path cannot be read, the command names a placeholder.
// A child process gets a mount namespace of its own with an empty /proc.
TEST(AddPermissionHint, UnreadableExecutablePathGivesThePlaceholder) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child exits with 77 when it cannot get a mount namespace, and the parent turns that into
    // a skip. It leaves through _exit, so no atexit handlers run in the forked copy.
    if (child == 0) {
        ::close(pipeFds[0]);
        // As root a mount namespace alone; otherwise inside a user namespace. Private
        // first, so that the empty /proc never reaches the parent's namespace.
        if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        // An empty tmpfs over /proc hides /proc/self/exe, but only inside this namespace.
        if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) ::_exit(77);
        const Error e = addPermissionHint(Error{ErrorCode::PermissionDenied, "set can0 down: x", 1});
        const bool written = ::write(pipeFds[1], e.message.data(), e.message.size()) ==
                             static_cast<ssize_t>(e.message.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string message;
    char buffer[512];
    // Reading until EOF ends once the child's write end closes at exit, because the parent has
    // already closed its own copy.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 77 is checked before the zero check, so a host without namespaces skips instead of failing.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(message,
              "set can0 down: x. Setting the bitrate needs the right CAP_NET_ADMIN; grant it once in a terminal, then "
              "start the program again: `sudo setcap cap_net_admin+ep <program>`");
}

}  // namespace
}  // namespace ruvo::hal
