/*
 * Runs listCanInterfaces against a temporary tree laid out like sysfs, using a stub link query.
 * FakeSysfs creates class/net entries as directory links into devices/<name>, each with an
 * optional type file and an optional device/driver link into bus/drivers. fakeQuery answers kinds
 * from a map and fails with NotFound for any other name. The tests fix which entries are listed,
 * their byte-wise order, the description and isVirtual values, empty results, and errors for a bad
 * root. The last test repeats the listing on the host's own /sys with queryLink.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "hal/interface_listing.h"
#include "hal/netlink.h"

namespace ruvo::hal {
namespace {

namespace fs = std::filesystem;

// A class/net tree laid out like sysfs: entries are links into a devices tree, real
// devices have device/driver links, virtual ones have none.
class FakeSysfs : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's and creates a fresh directory; a failed ASSERT here stops the
        // test before it uses base.
        char pattern[] = "/tmp/ruvo-sysfs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base = pattern;
        fs::create_directories(base / "class/net");
        fs::create_directories(base / "bus/drivers");
    }
    // remove_all deletes the links themselves without following them, so nothing outside base is
    // touched.
    void TearDown() override { fs::remove_all(base); }

    fs::path netRoot() const { return base / "class/net"; }

    // typeText null: no type file.
    void addInterface(const std::string& name, const char* typeText, const char* driver = nullptr) {
        // The type and device files live under devices/<name>, which class/net/<name> only links
        // to.
        const fs::path device = base / "devices" / name;
        fs::create_directories(device);
        if (typeText) std::ofstream(device / "type") << typeText;
        if (driver) {
            fs::create_directories(base / "bus/drivers" / driver);
            fs::create_directories(device / "device");
            fs::create_symlink(base / "bus/drivers" / driver, device / "device" / "driver");
        }
        fs::create_directory_symlink(device, netRoot() / name);
    }

    fs::path base;
};

// Names missing from the map fail as NotFound; a found name yields a LinkInfo with only kind set.
LinkQuery fakeQuery(std::map<std::string, std::string> kinds) {
    return [kinds = std::move(kinds)](const std::string& name) -> Result<LinkInfo> {
        const auto it = kinds.find(name);
        if (it == kinds.end()) return Error{ErrorCode::NotFound, "CAN interface '" + name + "' not found", 0};
        LinkInfo info;
        info.kind = it->second;
        return info;
    };
}

TEST_F(FakeSysfs, ListsCanInterfacesSortedByteWiseWithTheirDescriptions) {
    // The leading space still counts as type 280, while "280280", "can", 1, 772 and a missing type
    // file are excluded.
    addInterface("can2", " 280\n", "peak_usb");   // query fails, driver readable
    addInterface("vcan0", "280");                  // virtual kind, no driver
    addInterface("can10", "280");                  // can without driver
    addInterface("eth0", "1\n", "e1000");
    addInterface("lo", "772\n");
    addInterface("notype", nullptr);
    addInterface("garbage", "can\n");
    addInterface("can0", "280\n", "gs_usb");       // can with driver
    addInterface("canz", "280\n");                 // query fails, no driver
    addInterface("can\xc3\xa9", "280\n", "mcp251x");  // kind missing, driver readable
    addInterface("big", "280280\n");

    // can2 and canz are left out of the map so their query fails.
    auto listed = listCanInterfaces(netRoot(), fakeQuery({{"can0", "can"},
                                                          {"can10", "can"},
                                                          {"vcan0", "vcan"},
                                                          {"can\xc3\xa9", ""},
                                                          {"eth0", "ether"}}));
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    struct Expected {
        const char* name;
        const char* description;
        bool isVirtual;
    };
    // The expected descriptions are the kind plus " (driver)" when a driver link exists; a failed
    // query gives an empty kind. isVirtual is expected true for vcan0 and for the empty-kind
    // entry, and false where the query failed.
    const Expected expected[] = {
        {"can0", "can (gs_usb)", false},
        {"can10", "can", false},
        {"can2", " (peak_usb)", false},
        {"canz", "", false},
        {"can\xc3\xa9", " (mcp251x)", true},  // 0xC3 sorts after 'z'
        {"vcan0", "vcan", true},
    };
    ASSERT_EQ(listed.value().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const InterfaceInfo& got = listed.value()[i];
        EXPECT_EQ(got.name, expected[i].name) << i;
        EXPECT_EQ(got.description, expected[i].description) << got.name;
        EXPECT_EQ(got.isVirtual, expected[i].isVirtual) << got.name;
    }
}

// A directory with no CAN entries, or with no entries at all, is an empty list, not an error.
TEST_F(FakeSysfs, NoCanInterfacesIsAnEmptyList) {
    addInterface("eth0", "1\n", "e1000");
    auto listed = listCanInterfaces(netRoot(), fakeQuery({}));
    ASSERT_TRUE(listed.ok());
    EXPECT_TRUE(listed.value().empty());
    fs::remove(netRoot() / "eth0");
    listed = listCanInterfaces(netRoot(), fakeQuery({}));
    ASSERT_TRUE(listed.ok());
    EXPECT_TRUE(listed.value().empty());
}

// The message carries the system's text, yet osError stays 0.
TEST_F(FakeSysfs, MissingOrUnreadableRootIsAnIoError) {
    auto missing = listCanInterfaces(base / "nothing", fakeQuery({}));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ErrorCode::IoError);
    EXPECT_EQ(missing.error().message, "cannot list " + (base / "nothing").string() + ": No such file or directory");
    EXPECT_EQ(missing.error().osError, 0);

    std::ofstream(base / "file") << "x";
    auto notDir = listCanInterfaces(base / "file", fakeQuery({}));
    ASSERT_FALSE(notDir.ok());
    EXPECT_EQ(notDir.error().message, "cannot list " + (base / "file").string() + ": Not a directory");
}

// This machine's own class/net with the real link query.
TEST(InterfaceListingHost, RealSysfsListsOnlyCanLinks) {
    // Every listed name must have type 280 in the real sysfs; an empty list also passes.
    auto listed = listCanInterfaces("/sys/class/net", queryLink);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    for (const auto& info : listed.value()) {
        std::ifstream type("/sys/class/net/" + info.name + "/type");
        int value = 0;
        type >> value;
        EXPECT_EQ(value, 280) << info.name;
    }
}

}  // namespace
}  // namespace ruvo::hal
