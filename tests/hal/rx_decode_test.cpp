/*
 * Tests the receive-side decoder: decodeMessage turns one raw kernel CAN frame plus its socket
 * control data either into a delivered CanFrame (returning true) or, for error frames, into
 * counter updates, a new bus state and events on the sink (returning false). Each test builds a
 * fresh Channel, whose RxTargets binds the atomic counters, the last seen drop counter and a
 * RecordingSink, and reads them afterwards. Control data is built with ControlBuilder through the
 * CMSG macros, so parseControlData sees the kernel's layout. The clock is passed in as a function,
 * so times come out fixed at kNow and clock reads can be counted. applyDropCounter and
 * parseControlData are also tested on their own, including 32-bit wrap-around and truncated or
 * lying buffers.
 */
#include <gtest/gtest.h>

#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <linux/errqueue.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "hal/rx_decode.h"
#include "tests/hal/recording_sink.h"

namespace ruvo::hal {
namespace {

using testing::RecordingSink;
using Call = RecordingSink::Call;

// An event or frame stamped 777 shows that the injected clock was used rather than a message
// stamp.
constexpr std::int64_t kNow = 777;
std::int64_t fixedNow() { return kNow; }

// A channel's receive-side state, as the decoder sees it.
struct Channel {
    std::atomic<BusState> state{BusState::Unknown};
    std::atomic<std::uint64_t> framesDropped{0};
    std::atomic<std::uint64_t> errorFrames{0};
    std::atomic<std::uint64_t> busOffCount{0};
    // Last SO_RXQ_OVFL value seen; drop deltas are measured against it.
    std::uint32_t lastOverflowCount = 0;
    RecordingSink sink;
    // The decoder writes through targets into the members above, which are declared first so they
    // exist when targets is built; tests then read those members directly.
    RxTargets targets{state, framesDropped, errorFrames, busOffCount, lastOverflowCount, &sink};
};

// Control messages laid out exactly as the kernel does, through the CMSG macros.
class ControlBuilder {
public:
    // SO_RXQ_OVFL carries the kernel's cumulative drop count as a 32-bit value.
    ControlBuilder& dropCounter(std::uint32_t value) { return add(SOL_SOCKET, SO_RXQ_OVFL, &value, sizeof value); }
    ControlBuilder& timestamps(std::int64_t softwareNs, std::int64_t hardwareNs) {
        struct scm_timestamping stamps{};
        // Nanoseconds are split into seconds and remainder; ts[0] is the software stamp and ts[2]
        // the raw hardware stamp.
        stamps.ts[0] = {softwareNs / 1'000'000'000, softwareNs % 1'000'000'000};
        stamps.ts[1] = {1, 1};  // legacy field, must be ignored
        stamps.ts[2] = {hardwareNs / 1'000'000'000, hardwareNs % 1'000'000'000};
        return add(SOL_SOCKET, SO_TIMESTAMPING, &stamps, sizeof stamps);
    }
    ControlBuilder& add(int level, int type, const void* payload, std::size_t size) {
        const std::size_t at = bytes.size();
        // CMSG_SPACE includes trailing padding, so the next entry starts aligned, as consecutive
        // kernel entries do.
        bytes.resize(at + CMSG_SPACE(size));
        struct cmsghdr header{};
        header.cmsg_len = CMSG_LEN(size);
        header.cmsg_level = level;
        header.cmsg_type = type;
        std::memcpy(bytes.data() + at, &header, sizeof header);
        // The payload begins at CMSG_LEN(0), right after the aligned header, which is where
        // CMSG_DATA points.
        std::memcpy(bytes.data() + at + CMSG_LEN(0), payload, size);
        return *this;
    }
    std::vector<std::uint8_t> bytes;
};

// Fills a struct can_frame and copies it into the fixed-size buffer type the decoder reads; len is
// set to the payload size.
KernelFrameBytes kernelFrame(canid_t canId, std::vector<std::uint8_t> payload = {}) {
    struct can_frame frame{};
    frame.can_id = canId;
    frame.len = static_cast<std::uint8_t>(payload.size());
    std::memcpy(frame.data, payload.data(), payload.size());
    KernelFrameBytes bytes{};
    std::memcpy(bytes.data(), &frame, sizeof frame);
    return bytes;
}

KernelFrameBytes errorFrame(canid_t classes, std::uint8_t controllerStatus = 0) {
    // Byte 1 is where linux/can/error.h puts the controller status for CAN_ERR_CRTL; the other
    // payload bytes stay zero.
    return kernelFrame(CAN_ERR_FLAG | classes, {0, controllerStatus, 0, 0, 0, 0, 0, 0});
}

// One expected event; its timestamp is checked separately against kNow.
struct Ev {
    BusEventKind kind;
    BusState state;
    std::uint32_t value;
};

TEST(ErrorFrameRules, CountersStatesAndEventOrder) {
    using K = BusEventKind;
    using S = BusState;
    struct Case {
        const char* what;
        S before;
        canid_t classes;
        std::uint8_t status;
        S after;
        std::vector<Ev> events;
        std::uint64_t busOff;
        std::uint64_t dropped;
    };
    // In every case StateChanged comes first when present, then RxOverflow, and an ErrorFrame
    // event comes last, with the class bits but without CAN_ERR_FLAG as its value. For example,
    // "second bus-off" starts in BusOff, so no StateChanged is expected, yet busOffCount still
    // goes from 0 to 1.
    const Case cases[] = {
        {"bus-off", S::ErrorActive, CAN_ERR_BUSOFF, 0, S::BusOff,
         {{K::StateChanged, S::BusOff, 0}, {K::ErrorFrame, S::BusOff, CAN_ERR_BUSOFF}}, 1, 0},
        {"second bus-off", S::BusOff, CAN_ERR_BUSOFF, 0, S::BusOff, {{K::ErrorFrame, S::BusOff, CAN_ERR_BUSOFF}}, 1, 0},
        {"restarted", S::BusOff, CAN_ERR_RESTARTED, 0, S::ErrorActive,
         {{K::StateChanged, S::ErrorActive, 0}, {K::ErrorFrame, S::ErrorActive, CAN_ERR_RESTARTED}}, 0, 0},
        {"rx passive + rx overflow", S::ErrorActive, CAN_ERR_CRTL, 0x11, S::ErrorPassive,
         {{K::StateChanged, S::ErrorPassive, 0}, {K::RxOverflow, S::ErrorPassive, 1},
          {K::ErrorFrame, S::ErrorPassive, CAN_ERR_CRTL}}, 0, 1},
        {"rx+tx passive", S::ErrorActive, CAN_ERR_CRTL, 0x30, S::ErrorPassive,
         {{K::StateChanged, S::ErrorPassive, 0}, {K::ErrorFrame, S::ErrorPassive, CAN_ERR_CRTL}}, 0, 0},
        {"passive beats warning", S::Unknown, CAN_ERR_CRTL, 0x3C, S::ErrorPassive,
         {{K::StateChanged, S::ErrorPassive, 0}, {K::ErrorFrame, S::ErrorPassive, CAN_ERR_CRTL}}, 0, 0},
        {"rx+tx warning", S::ErrorActive, CAN_ERR_CRTL, 0x0C, S::ErrorWarning,
         {{K::StateChanged, S::ErrorWarning, 0}, {K::ErrorFrame, S::ErrorWarning, CAN_ERR_CRTL}}, 0, 0},
        {"warning again", S::ErrorWarning, CAN_ERR_CRTL, 0x08, S::ErrorWarning,
         {{K::ErrorFrame, S::ErrorWarning, CAN_ERR_CRTL}}, 0, 0},
        {"back to active", S::ErrorPassive, CAN_ERR_CRTL, 0x40, S::ErrorActive,
         {{K::StateChanged, S::ErrorActive, 0}, {K::ErrorFrame, S::ErrorActive, CAN_ERR_CRTL}}, 0, 0},
        {"overflow only", S::ErrorActive, CAN_ERR_CRTL, 0x01, S::ErrorActive,
         {{K::RxOverflow, S::ErrorActive, 1}, {K::ErrorFrame, S::ErrorActive, CAN_ERR_CRTL}}, 0, 1},
        {"tx overflow", S::ErrorActive, CAN_ERR_CRTL, 0x02, S::ErrorActive,
         {{K::RxOverflow, S::ErrorActive, 1}, {K::ErrorFrame, S::ErrorActive, CAN_ERR_CRTL}}, 0, 1},
        {"status 0", S::ErrorActive, CAN_ERR_CRTL, 0, S::ErrorActive, {{K::ErrorFrame, S::ErrorActive, CAN_ERR_CRTL}}, 0, 0},
        {"bus-off wins over crtl", S::ErrorActive, CAN_ERR_BUSOFF | CAN_ERR_CRTL, 0x01, S::BusOff,
         {{K::StateChanged, S::BusOff, 0}, {K::ErrorFrame, S::BusOff, CAN_ERR_BUSOFF | CAN_ERR_CRTL}}, 1, 0},
        {"other classes", S::ErrorPassive, CAN_ERR_ACK | CAN_ERR_PROT, 0x40, S::ErrorPassive,
         {{K::ErrorFrame, S::ErrorPassive, CAN_ERR_ACK | CAN_ERR_PROT}}, 0, 0},
        {"flag bits above 29 never reach the value", S::ErrorActive, CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_ACK, 0,
         S::ErrorActive, {{K::ErrorFrame, S::ErrorActive, CAN_ERR_ACK}}, 0, 0},
    };
    for (const Case& c : cases) {
        Channel channel;
        channel.state = c.before;
        CanFrame frame;
        // 16 is sizeof(struct can_frame); with no control data and a zero offset there is no
        // software stamp, so every event is expected at kNow.
        EXPECT_FALSE(decodeMessage(channel.targets, errorFrame(c.classes, c.status), 16, {}, 0, fixedNow, frame))
            << c.what;
        EXPECT_EQ(channel.state.load(), c.after) << c.what;
        // Every error frame counts once, whatever its classes.
        EXPECT_EQ(channel.errorFrames.load(), 1u) << c.what;
        EXPECT_EQ(channel.busOffCount.load(), c.busOff) << c.what;
        EXPECT_EQ(channel.framesDropped.load(), c.dropped) << c.what;
        ASSERT_EQ(channel.sink.events.size(), c.events.size()) << c.what;
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            const BusEvent& e = channel.sink.events[i];
            EXPECT_EQ(e.kind, c.events[i].kind) << c.what << " #" << i;
            EXPECT_EQ(e.state, c.events[i].state) << c.what << " #" << i;
            EXPECT_EQ(e.value, c.events[i].value) << c.what << " #" << i;
            EXPECT_EQ(e.timestampNs, kNow) << c.what << " #" << i;
        }
    }
}

TEST(ErrorFrameRules, WithoutSinkCountersAndStateStillMove) {
    Channel channel;
    // With the sink cleared after construction, the decoder must skip event delivery but still
    // move counters and state.
    channel.targets.sink = nullptr;
    channel.state = BusState::ErrorActive;
    CanFrame frame;
    EXPECT_FALSE(decodeMessage(channel.targets, errorFrame(CAN_ERR_CRTL, 0x11), 16, {}, 0, fixedNow, frame));
    EXPECT_EQ(channel.state.load(), BusState::ErrorPassive);
    EXPECT_EQ(channel.framesDropped.load(), 1u);
    EXPECT_EQ(channel.errorFrames.load(), 1u);
    EXPECT_TRUE(channel.sink.events.empty());
}

TEST(DropCounter, DeltaModulo32BitsAndOneEventPerChange) {
    Channel channel;
    channel.state = BusState::ErrorWarning;
    // A count of 5 against the previous 0 is a delta of 5, reported once with the passed time 10;
    // the repeat at time 11 has a delta of 0 and emits nothing.
    applyDropCounter(channel.targets, 5, 10);
    applyDropCounter(channel.targets, 5, 11);
    ASSERT_EQ(channel.sink.events.size(), 1u);
    EXPECT_EQ(channel.sink.events[0].kind, BusEventKind::RxOverflow);
    EXPECT_EQ(channel.sink.events[0].value, 5u);
    EXPECT_EQ(channel.sink.events[0].state, BusState::ErrorWarning);
    EXPECT_EQ(channel.sink.events[0].timestampNs, 10);
    EXPECT_EQ(channel.framesDropped.load(), 5u);

    // Wrap case: (1 − 0xFFFFFFFE) mod 2^32 = 3, so framesDropped goes 5 + 3 = 8 and the stored
    // count becomes 1.
    channel.lastOverflowCount = 0xFFFFFFFEu;
    applyDropCounter(channel.targets, 1, 12);
    ASSERT_EQ(channel.sink.events.size(), 2u);
    EXPECT_EQ(channel.sink.events[1].value, 3u);
    EXPECT_EQ(channel.framesDropped.load(), 8u);
    EXPECT_EQ(channel.lastOverflowCount, 1u);
}

TEST(DecodeMessage, DropCounterComesBeforeTheErrorFrameEvents) {
    Channel channel;
    channel.state = BusState::ErrorActive;
    // A counter of 2 against 0 is a delta of 2; software stamp 5'000'000'123 plus offset 100 gives
    // the state-change time 5'000'000'223.
    const auto control = ControlBuilder{}.dropCounter(2).timestamps(5'000'000'123, 0).bytes;
    CanFrame frame;
    EXPECT_FALSE(decodeMessage(channel.targets, errorFrame(CAN_ERR_BUSOFF), 16, control, 100, fixedNow, frame));
    const auto& events = channel.sink.events;
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, BusEventKind::RxOverflow);
    EXPECT_EQ(events[0].state, BusState::ErrorActive);
    EXPECT_EQ(events[0].timestampNs, kNow);  // steady clock when handled, not the message time
    EXPECT_EQ(events[1].kind, BusEventKind::StateChanged);
    EXPECT_EQ(events[1].timestampNs, 5'000'000'223);  // message time: software stamp + offset
    EXPECT_EQ(events[2].kind, BusEventKind::ErrorFrame);
    EXPECT_EQ(channel.framesDropped.load(), 2u);
}

TEST(DecodeMessage, TimestampsWithAndWithoutSoftwareStamp) {
    Channel channel;
    CanFrame frame;
    const KernelFrameBytes data = kernelFrame(0x123, {0x11, 0x22});

    // Without control data the frame time falls back to the clock and the hardware stamp stays 0.
    EXPECT_TRUE(decodeMessage(channel.targets, data, 16, {}, 1'000, fixedNow, frame));
    EXPECT_EQ(frame.timestampNs, kNow);
    EXPECT_EQ(frame.hwTimestampNs, 0);
    EXPECT_EQ(frame.id, 0x123u);
    EXPECT_EQ(frame.len, 2);

    const auto stamped = ControlBuilder{}.timestamps(1'700'000'000'000'000'001, 42'000'000'007).bytes;
    // The offset maps the software stamp onto another time base: 1'700'000'000'000'000'001 −
    // 1'699'999'000'000'000'000 = 1'000'000'000'001; the hardware stamp passes through unchanged.
    EXPECT_TRUE(decodeMessage(channel.targets, data, 16, stamped, -1'699'999'000'000'000'000, fixedNow, frame));
    EXPECT_EQ(frame.timestampNs, 1'000'000'000'001);
    EXPECT_EQ(frame.hwTimestampNs, 42'000'000'007);

    // Hardware time alone: the message time falls back to the steady clock.
    const auto hardwareOnly = ControlBuilder{}.timestamps(0, 9).bytes;
    EXPECT_TRUE(decodeMessage(channel.targets, data, 16, hardwareOnly, 1'000, fixedNow, frame));
    EXPECT_EQ(frame.timestampNs, kNow);
    EXPECT_EQ(frame.hwTimestampNs, 9);
    EXPECT_TRUE(channel.sink.events.empty());
}

// This is a global so the plain function countingNow can update it; it is reset for each case.
int clockReads = 0;
std::int64_t countingNow() {
    ++clockReads;
    return kNow;
}

// A clock read is a system call in some guests, and once the kernel has dropped
// a frame every later message carries the counter: over a run of such messages
// the clock is read only where a message has no software time or the counter moved.
TEST(DecodeMessage, ReadsTheClockOnlyWhereAMessageNeedsIt) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> counters;  // one message each, stamped unless `stamped` is false
        bool stamped;
        int reads;
        std::uint64_t dropped;
    };
    // movedOnce: the first message moves 7 to 9 (2 dropped) and message 41 moves 9 to 12 (3 more),
    // for a total of 5, two clock reads and two RxOverflow events.
    const std::vector<std::uint32_t> unchanged(64, 7);
    std::vector<std::uint32_t> movedOnce(64, 9);
    movedOnce[40] = 12;
    std::fill(movedOnce.begin() + 41, movedOnce.end(), 12);
    const Case cases[] = {
        {"counter unchanged", unchanged, true, 0, 0},
        {"counter moved at the first and the 41st message", movedOnce, true, 2, 5},
        {"no software time: one read per message", unchanged, false, 64, 0},
    };
    for (const Case& c : cases) {
        Channel channel;
        // Starting at 7 makes the unchanged run report no drops at all.
        channel.lastOverflowCount = 7;
        clockReads = 0;
        CanFrame frame;
        for (std::uint32_t counter : c.counters) {
            ControlBuilder control;
            if (c.stamped) control.timestamps(1'000'000'000, 0);
            control.dropCounter(counter);
            EXPECT_TRUE(decodeMessage(channel.targets, kernelFrame(0x123, {1}), 16, control.bytes, 5, countingNow, frame));
        }
        EXPECT_EQ(clockReads, c.reads) << c.what;
        EXPECT_EQ(channel.framesDropped.load(), c.dropped) << c.what;
        // One RxOverflow event per counter change, and none when the counter never moves.
        EXPECT_EQ(channel.sink.events.size(), c.dropped == 0 ? 0u : 2u) << c.what;
    }
}

TEST(ParseControlData, SkipsForeignEntriesAndLaterStampsWin) {
    // The same option number under SOL_CAN_RAW, and SO_TIMESTAMPNS under SOL_SOCKET, must both be
    // skipped; of the two SO_TIMESTAMPING entries, the later one is kept.
    const int foreign = 7;
    const auto bytes = ControlBuilder{}
                           .add(SOL_CAN_RAW, SO_RXQ_OVFL, &foreign, sizeof foreign)
                           .add(SOL_SOCKET, SO_TIMESTAMPNS, &foreign, sizeof foreign)
                           .timestamps(100, 200)
                           .timestamps(300, 400)
                           .dropCounter(9)
                           .bytes;
    const RxControlData data = parseControlData(bytes);
    EXPECT_TRUE(data.hasDropCounter);
    EXPECT_EQ(data.dropCounter, 9u);
    EXPECT_EQ(data.softwareNs, 300);
    EXPECT_EQ(data.hardwareNs, 400);
}

TEST(ParseControlData, MalformedBuffersAreReadOnlyInsideTheirBounds) {
    const auto good = ControlBuilder{}.dropCounter(3).timestamps(100, 200).bytes;
    // Every truncation: nothing is read past the end (ASan checks the copies), and
    // an entry is taken only when it is whole.
    for (std::size_t size = 0; size <= good.size(); ++size) {
        // CMSG_LEN(4) is where the first entry ends without padding; the stamp needs the first
        // entry's padded space plus the whole second entry.
        const std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<long>(size));
        const RxControlData data = parseControlData(cut);
        EXPECT_EQ(data.hasDropCounter, size >= CMSG_LEN(4)) << size;
        EXPECT_EQ(data.softwareNs, size >= CMSG_SPACE(4) + CMSG_LEN(sizeof(scm_timestamping)) ? 100 : 0) << size;
    }
    // Lengths that lie: too small, too large, huge.
    for (std::size_t lie : {std::size_t{0}, std::size_t{8}, std::size_t{15}, good.size() + 1, ~std::size_t{0},
                            ~std::size_t{0} - 6}) {
        auto bad = good;
        // Overwrites the first entry's cmsg_len; any bad first length must stop parsing, so
        // neither entry is taken.
        std::memcpy(bad.data(), &lie, sizeof lie);
        const RxControlData data = parseControlData(bad);
        EXPECT_FALSE(data.hasDropCounter) << lie;
        EXPECT_EQ(data.softwareNs, 0) << lie;
    }
    // A drop-counter entry with a payload too short for the counter.
    const std::uint16_t half = 1;
    // A 2-byte payload cannot hold the 32-bit counter, so the entry is rejected.
    EXPECT_FALSE(parseControlData(ControlBuilder{}.add(SOL_SOCKET, SO_RXQ_OVFL, &half, sizeof half).bytes).hasDropCounter);
}

}  // namespace
}  // namespace ruvo::hal
