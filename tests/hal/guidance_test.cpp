#include <gtest/gtest.h>

#include <filesystem>

#include "hal/guidance.h"

namespace ruvo::hal {
namespace {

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
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const Error e = addPermissionHint(Error{ErrorCode::PermissionDenied, "set can0 down: netlink request: x", 1});
    EXPECT_EQ(e.code, ErrorCode::PermissionDenied);
    EXPECT_EQ(e.osError, 1);
    EXPECT_EQ(e.message,
              "set can0 down: netlink request: x. Setting the bitrate needs the right CAP_NET_ADMIN; grant it once in "
              "a terminal, then start the program again: `sudo setcap cap_net_admin+ep " + self + "`");
    const Error empty = addPermissionHint(Error{ErrorCode::PermissionDenied, "", 13});
    EXPECT_EQ(empty.message.rfind(". Setting the bitrate", 0), 0u);
}

}  // namespace
}  // namespace ruvo::hal
