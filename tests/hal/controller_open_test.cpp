// Open on a CAN controller (link kind "can") on the host: route netlink is
// answered in the kernel's bytes by a small controller model (fake_can_socket.h),
// so every request open sends is seen, also the ones that must not be sent.
#include <gtest/gtest.h>

#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hal/socketcan_adapter.h"
#include "tests/hal/fake_can_socket.h"
#include "tests/hal/log_capture.h"
#include "tests/hal/netlink_wire.h"

namespace ruvo::hal {
namespace {

using wire::Bytes;

// Copies a T from the offset; a T past the end reads as zero, so a truncated attribute header has
// rta_len 0 and ends the parse loop.
template <typename T>
T read(const Bytes& bytes, std::size_t at) {
    T value{};
    if (at + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// The state of one controller and what the kernel does with the requests: a
// change while the link is up is EBUSY, CAN FD without data timing EOPNOTSUPP.
struct Controller {
    // The model starts as an up controller, as the kernel would refuse changes then.
    bool up = true;
    can_bittiming nominal{};
    // Set only in FD mode; configure clears it when the new mode is not FD.
    std::optional<can_bittiming> data;
    std::uint32_t ctrlMode = 0;
    std::vector<std::string> changes;  // "down", "up", "configure", in order

    // Builds the kernel's RTM_NEWLINK reply: kind "can", with the CAN attributes nested in
    // IFLA_INFO_DATA, data timing only when set, state ERROR_ACTIVE when up and STOPPED when down,
    // and MTU 72 in FD mode, 16 otherwise.
    Bytes linkReply(std::uint32_t seq) const {
        Bytes can = wire::attr(IFLA_CAN_BITTIMING, wire::bytesOf(nominal));
        if (data) can = wire::cat({can, wire::attr(IFLA_CAN_DATA_BITTIMING, wire::bytesOf(*data))});
        can = wire::cat({can, wire::attr(IFLA_CAN_CTRLMODE, wire::ctrlMode(0xFFFF, ctrlMode)),
                         wire::attr(IFLA_CAN_STATE, wire::u32(up ? CAN_STATE_ERROR_ACTIVE : CAN_STATE_STOPPED))});
        const Bytes info =
            wire::attr(IFLA_LINKINFO, wire::cat({wire::attr(IFLA_INFO_KIND, wire::text("can")),
                                                 wire::attr(IFLA_INFO_DATA, can)}));
        const std::uint32_t mtu = (ctrlMode & CAN_CTRLMODE_FD) != 0 ? 72 : 16;
        return wire::newLink(7, up ? IFF_UP : 0, wire::cat({wire::attr(IFLA_MTU, wire::u32(mtu)), info}), seq);
    }

    // Returns a positive errno or 0; the attributes are parsed before the EBUSY check, and nothing
    // changes unless the result is 0.
    int configure(const Bytes& request) {
        std::optional<can_bittiming> newNominal, newData;
        std::optional<can_ctrlmode> mode;
        // IFLA_LINKINFO at 32, IFLA_INFO_KIND at 36, IFLA_INFO_DATA at 44: its attributes from 48
        for (std::size_t at = 48; at + 4 <= request.size();) {
            const auto header = read<rtattr>(request, at);
            // An rta_len below 4 could not advance the offset, so the loop stops there.
            if (header.rta_len < 4) break;
            if (header.rta_type == IFLA_CAN_BITTIMING) newNominal = read<can_bittiming>(request, at + 4);
            if (header.rta_type == IFLA_CAN_DATA_BITTIMING) newData = read<can_bittiming>(request, at + 4);
            if (header.rta_type == IFLA_CAN_CTRLMODE) mode = read<can_ctrlmode>(request, at + 4);
            // Attributes are aligned to 4 bytes: an rta_len of 5 advances by 8.
            at += (header.rta_len + 3u) & ~3u;
        }
        if (up) return EBUSY;
        // FD counts only when the bit is set in both flags and mask.
        const bool fd = mode && (mode->flags & mode->mask & CAN_CTRLMODE_FD) != 0;
        // FD without both timings is refused before anything is stored.
        if (fd && (!newNominal || !newData)) return EOPNOTSUPP;
        if (newNominal) nominal = *newNominal;
        data = fd ? newData : std::nullopt;
        // Bits in the mask take the requested flags, the others keep their value: current FD with
        // mask FD|LISTENONLY and flags LISTENONLY leaves LISTENONLY only.
        if (mode) ctrlMode = (ctrlMode & ~mode->mask) | (mode->flags & mode->mask);
        return 0;
    }

    // GETLINK gets the link reply; anything else is a set-link request, an up/down change when
    // ifi_change has IFF_UP, otherwise a configuration. Every change is recorded in changes, even
    // a refused one, and answered with a netlink error message carrying minus the errno, 0 being
    // an acknowledgement.
    Bytes answer(const Bytes& request) {
        const auto header = read<nlmsghdr>(request, 0);
        if (header.nlmsg_type == RTM_GETLINK) return linkReply(header.nlmsg_seq);
        const auto link = read<ifinfomsg>(request, sizeof(nlmsghdr));
        int error = 0;
        if (link.ifi_change & IFF_UP) {
            up = (link.ifi_flags & IFF_UP) != 0;
            changes.push_back(up ? "up" : "down");
        } else {
            changes.push_back("configure");
            error = configure(request);
        }
        return wire::errorMessage(-error, header.nlmsg_seq);
    }
};

class ControllerOpen : public ::testing::Test {
protected:
    // Every route netlink request reaches the controller model through this hook, counted under
    // the fixture's mutex.
    void SetUp() override {
        testing::logLines().clear();
        fake::reset();
        fake::setNetlinkHook([this](const Bytes& request) -> std::optional<Bytes> {
            std::lock_guard lock{mutex};
            ++requests;
            return controller.answer(request);
        });
    }
    // The channel goes first, so it closes while the fake is still installed.
    void TearDown() override {
        channel.reset();
        fake::reset();
    }

    static can_bittiming timing(std::uint32_t bitrate, std::uint32_t samplePoint) {
        can_bittiming t{};
        t.bitrate = bitrate;
        t.sample_point = samplePoint;
        return t;
    }
    // Forces the name fakecan0 and keeps the channel in the fixture, so it stays open after this
    // returns; gives the creation error or open's result.
    Result<void> open(ChannelConfig config) {
        config.interfaceName = "fakecan0";
        auto created = SocketCanAdapter{}.openChannel(config);
        if (!created.ok()) return std::move(created).error();
        channel = std::move(created).value();
        return channel->open();
    }
    // Only the bitrate lines, so other log output does not affect the comparisons.
    std::vector<std::string> infoLines() {
        std::vector<std::string> lines;
        for (const auto& line : testing::logLines().lines())
            if (line.find("setting bitrate") != std::string::npos) lines.push_back(line);
        return lines;
    }

    std::mutex mutex;
    Controller controller;
    int requests = 0;
    std::unique_ptr<ICanChannel> channel;
};

TEST_F(ControllerOpen, CanFdWithoutDataBitrateLeavesAMismatchedLinkUntouched) {
    // a classic controller, up at 500 kbit/s
    controller.nominal = timing(500000, 875);
    ChannelConfig config;
    config.fd = true;
    // FD asked with a nominal bitrate only, on a classic link at 500000, so the link would have to
    // change.
    config.nominal = BitTiming{250000, 0};
    auto opened = open(config);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(opened.error().message,
              "fakecan0: CAN FD mode needs a data bitrate too: give it with -d (e.g. -d 2000000); fakecan0 was left "
              "as it is");
    // Only the link query was sent: no change request, and fake::socketCalls stays 0.
    EXPECT_EQ(controller.changes, std::vector<std::string>{});
    EXPECT_EQ(requests, 1);  // the link query only
    EXPECT_TRUE(controller.up);
    EXPECT_EQ(infoLines(), std::vector<std::string>{});
    EXPECT_EQ(fake::socketCalls(), 0);

    // The same refusal when only the FD mode differs (a classic controller), or only
    // listen-only (a controller already in FD mode): the kernel would refuse either change.
    for (bool fdController : {false, true}) {
        SCOPED_TRACE(fdController ? "FD controller, listen-only differs" : "classic controller");
        // The nominal bitrate now matches, so only the FD mode or listen-only differs.
        controller.nominal = timing(250000, 875);
        controller.ctrlMode = fdController ? CAN_CTRLMODE_FD : 0;
        controller.data = fdController ? std::optional{timing(2000000, 750)} : std::nullopt;
        config.listenOnly = fdController;
        opened = open(config);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().code, ErrorCode::InvalidArgument);
        EXPECT_EQ(controller.changes, std::vector<std::string>{});
        EXPECT_TRUE(controller.up);
    }
}

TEST_F(ControllerOpen, WhatTheMatchTestAndTheReconfigurationDo) {
    struct Case {
        const char* what;
        std::uint32_t linkBitrate, linkSamplePoint, linkCtrlMode;
        bool linkUp;
        ChannelConfig config;
        std::vector<std::string> changes;
        const char* infoLine;  // nullptr: none
        // Data timing of the link, unset for a classic controller.
        std::optional<can_bittiming> linkData = std::nullopt;
    };
    auto config = [](std::uint32_t bitrate, std::uint16_t samplePoint, bool fd, std::optional<BitTiming> data,
                     bool listenOnly) {
        ChannelConfig c;
        c.nominal = BitTiming{bitrate, samplePoint};
        c.fd = fd;
        c.data = data;
        c.listenOnly = listenOnly;
        return c;
    };
    // Down comes before configure because the model answers EBUSY to a change while up, and up
    // comes last.
    const std::vector<std::string> none, reconfigured{"down", "configure", "up"};
    // A sample point of 0 in the configuration matches any sample point of the link, as the
    // driver's cases show; a down link is configured and brought up without a down step.
    const Case cases[] = {
        {"same timing", 500000, 875, 0, true, config(500000, 875, false, {}, false), none, nullptr},
        {"driver's sample point", 500000, 875, 0, true, config(500000, 0, false, {}, false), none, nullptr},
        // already in FD mode with the nominal timing: no -d needed
        {"FD link, FD asked without data timing", 500000, 875, CAN_CTRLMODE_FD, true,
         config(500000, 0, true, {}, false), none, nullptr},
        {"other sample point", 500000, 875, 0, true, config(500000, 750, false, {}, false), reconfigured,
         "fakecan0: setting bitrate 500000 bit/s"},
        {"listen-only on", 500000, 875, 0, true, config(500000, 0, false, {}, true), reconfigured,
         "fakecan0: setting bitrate 500000 bit/s"},
        {"listen-only off", 500000, 875, CAN_CTRLMODE_LISTENONLY, true, config(500000, 0, false, {}, false),
         reconfigured, "fakecan0: setting bitrate 500000 bit/s"},
        {"down link", 500000, 875, 0, false, config(500000, 875, false, {}, false), {"configure", "up"},
         "fakecan0: setting bitrate 500000 bit/s"},
        {"FD with data timing", 500000, 875, 0, true, config(250000, 0, true, BitTiming{2000000, 0}, false),
         reconfigured, "fakecan0: setting bitrate 250000 bit/s, data bitrate 2000000 bit/s"},
        {"FD link to classic", 500000, 875, CAN_CTRLMODE_FD, true, config(500000, 0, false, {}, false), reconfigured,
         "fakecan0: setting bitrate 500000 bit/s"},
        // A controller in FD mode, asked for FD with its nominal and data timing.
        {"FD link, all the same", 500000, 875, CAN_CTRLMODE_FD, true,
         config(500000, 875, true, BitTiming{2000000, 750}, false), none, nullptr, timing(2000000, 750)},
        {"FD link, driver's data sample point", 500000, 875, CAN_CTRLMODE_FD, true,
         config(500000, 0, true, BitTiming{2000000, 0}, false), none, nullptr, timing(2000000, 750)},
        {"FD link, only listen-only differs", 500000, 875, CAN_CTRLMODE_FD, true,
         config(500000, 875, true, BitTiming{2000000, 750}, true), reconfigured,
         "fakecan0: setting bitrate 500000 bit/s, data bitrate 2000000 bit/s", timing(2000000, 750)},
        {"FD link, other data bitrate", 500000, 875, CAN_CTRLMODE_FD, true,
         config(500000, 875, true, BitTiming{1000000, 0}, false), reconfigured,
         "fakecan0: setting bitrate 500000 bit/s, data bitrate 1000000 bit/s", timing(2000000, 750)},
        {"FD link, other data sample point", 500000, 875, CAN_CTRLMODE_FD, true,
         config(500000, 875, true, BitTiming{2000000, 800}, false), reconfigured,
         "fakecan0: setting bitrate 500000 bit/s, data bitrate 2000000 bit/s", timing(2000000, 750)},
    };
    // Each case gets a fresh model and log, and the channel is reset at the end, so every case
    // opens a new channel.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        controller = Controller{};
        controller.nominal = timing(c.linkBitrate, c.linkSamplePoint);
        controller.ctrlMode = c.linkCtrlMode;
        controller.data = c.linkData;
        controller.up = c.linkUp;
        testing::logLines().clear();
        auto opened = open(c.config);
        ASSERT_TRUE(opened.ok()) << errorText(opened.error());
        EXPECT_EQ(controller.changes, c.changes);
        // Whatever the case did, the link must end up.
        EXPECT_TRUE(controller.up);
        EXPECT_EQ(infoLines(), c.infoLine ? std::vector<std::string>{c.infoLine} : std::vector<std::string>{});
        channel.reset();
    }
}

TEST_F(ControllerOpen, NamesNoInterfaceCanHaveAreRefusedByOpenBeforeTheLinkQuery) {
    struct Case {
        std::string name;
        std::string message;
    };
    // long16 is 16 bytes, one over the limit of 15.
    const std::string long16 = "fake" + std::string(12, '0'), long300(300, 'x');
    const Case cases[] = {
        {long16, "interface name '" + long16 + "' is too long: interface names have at most 15 bytes"},
        {long300, "interface name '" + long300 + "' is too long: interface names have at most 15 bytes"},
        {"fake:0", "interface name 'fake:0' is not valid: interface names cannot contain '/', ':' or white space"},
        {"..", "interface name '..' is not valid: an interface cannot be named '.' or '..'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelConfig config;
        config.interfaceName = c.name;
        config.nominal = BitTiming{500000, 0};
        auto created = SocketCanAdapter{}.openChannel(config);  // takes the name as it is
        ASSERT_TRUE(created.ok()) << errorText(created.error());
        channel = std::move(created).value();
        auto opened = channel->open();
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().code, ErrorCode::InvalidArgument);
        EXPECT_EQ(opened.error().message, c.message);
        EXPECT_EQ(opened.error().osError, 0);
        EXPECT_FALSE(channel->isOpen());
    }
    // All four were refused without a single netlink request or socket call.
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(fake::socketCalls(), 0);
    EXPECT_EQ(controller.changes, std::vector<std::string>{});

    // The longest name is looked up.
    ChannelConfig config;
    // 15 bytes, the limit: accepted, and with no bitrate only the link query is sent.
    config.interfaceName = "fake" + std::string(11, '0');
    channel = SocketCanAdapter{}.openChannel(config).value();
    auto opened = channel->open();
    ASSERT_TRUE(opened.ok()) << errorText(opened.error());
    EXPECT_EQ(requests, 1);
}

}  // namespace
}  // namespace ruvo::hal
