#include <gtest/gtest.h>

#include <net/if.h>

#include "hal/netlink.h"

// Against the host's own route netlink: the loopback link, which every machine has,
// and names that no machine has. Changes to links are left to the kernel tests.

namespace ruvo::hal {
namespace {

TEST(NetlinkHost, QueryLoopback) {
    auto info = queryLink("lo");
    ASSERT_TRUE(info.ok()) << info.error().message;
    EXPECT_EQ(info.value().kind, "");
    EXPECT_TRUE(info.value().up);
    EXPECT_EQ(info.value().mtu, 65536u);
    EXPECT_EQ(info.value().ifIndex, static_cast<int>(if_nametoindex("lo")));
    EXPECT_FALSE(info.value().nominal);
    EXPECT_EQ(info.value().state, BusState::Unknown);
}

TEST(NetlinkHost, MissingInterfaceIsNotFoundWithoutPrefix) {
    const std::string name = "ruvo-nosuch0";
    const std::string message = "CAN interface 'ruvo-nosuch0' not found";
    const LinkConfig withData{{500000, 0}, BitTiming{2000000, 0}, false, false};
    const Error errors[] = {
        queryLink(name).error(),
        setLinkUp(name, true).error(),
        setLinkUp(name, false).error(),
        configureLink(name, LinkConfig{}).error(),
        configureLink(name, withData).error(),  // resolution comes before the argument check
        resolveIfIndex(name).error(),
    };
    for (const Error& e : errors) {
        EXPECT_EQ(e.code, ErrorCode::NotFound);
        EXPECT_EQ(e.message, message);
        EXPECT_EQ(e.osError, 0);
    }
}

TEST(NetlinkHost, DataTimingWithoutFdIsRefusedBeforeAnyRequest) {
    auto r = configureLink("lo", LinkConfig{{500000, 875}, BitTiming{2000000, 750}, false, false});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(r.error().message, "data bit timing requires CAN FD");
    EXPECT_EQ(r.error().osError, 0);
}

}  // namespace
}  // namespace ruvo::hal
