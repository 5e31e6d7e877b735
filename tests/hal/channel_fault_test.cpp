// The channel on the host, with the kernel replaced at the system-call boundary
// (see fake_can_socket.h): what no real kernel shows on demand.
#include <gtest/gtest.h>

#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <linux/net_tstamp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "core/logger.h"
#include "core/notation.h"
#include "hal/socketcan_adapter.h"
#include "tests/hal/fake_can_socket.h"
#include "tests/hal/log_capture.h"
#include "tests/hal/recording_sink.h"

namespace ruvo::hal {
namespace {

using testing::RecordingSink;
using Clock = std::chrono::steady_clock;

using testing::logLines;

// Checks the predicate about once a millisecond, using poll with no descriptors as a short sleep.
// Returns true as soon as it holds, and false once the limit (5 s by default) has passed without
// it, so a test can ASSERT on the wait instead of hanging.
template <typename Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds{5}) {
    // The deadline is taken once, on the steady clock, so changes to the wall clock cannot stretch
    // or shorten the wait.
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        ::poll(nullptr, 0, 1);
    }
    return true;
}

// Sends a classic frame into the fake's peer end, so the channel's socket reads it as a frame from
// the bus. The ASSERT ends only this helper, not the calling test, because a fatal assertion just
// returns from the function it is in.
void writeToChannel(const struct can_frame& frame) {
    ASSERT_EQ(::send(fake::peer(), &frame, sizeof frame, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof frame));
}

// The value-initialized frame leaves the other data bytes and flags at zero. The caller may pass
// an id that already carries CAN_EFF_FLAG to make an extended frame.
struct can_frame dataFrame(canid_t id, std::uint8_t first) {
    struct can_frame frame{};
    frame.can_id = id;
    frame.len = 1;
    frame.data[0] = first;
    return frame;
}

// Each test starts with an empty log capture and a reset fake. TearDown destroys the channel
// before resetting the fake, so the receive thread and socket are stopped before the fake's state
// is cleared under them.
class ChannelFault : public ::testing::Test {
protected:
    void SetUp() override {
        logLines().clear();
        fake::reset();
    }
    void TearDown() override {
        channel.reset();
        fake::reset();
    }

    // Builds the channel through a temporary adapter. It uses EXPECT rather than ASSERT because a
    // fatal assertion can only be used in a function returning void.
    std::unique_ptr<ICanChannel> make(ChannelConfig config) {
        auto created = SocketCanAdapter{}.openChannel(config);
        EXPECT_TRUE(created.ok());
        return std::move(created).value();
    }
    // Fills in fake0 when no name is given and installs the fixture sink before open. That way the
    // receive thread already has a sink when it delivers its first batch.
    void openFake(ChannelConfig config = {}) {
        if (config.interfaceName.empty()) config.interfaceName = "fake0";
        channel = make(config);
        channel->setSink(&sink);
        auto opened = channel->open();
        ASSERT_TRUE(opened.ok()) << errorText(opened.error());
    }
    // Counts how often this text was logged since SetUp cleared the capture.
    std::size_t countLines(const std::string& text) { return logLines().count(text); }

    // The sink is declared before the channel, so the channel is destroyed first and never
    // outlives the sink its receive thread calls into.
    RecordingSink sink;
    std::unique_ptr<ICanChannel> channel;
};

// --- open ---

TEST_F(ChannelFault, OpenSetsTheOptionTableInOrderAndBindsTheFreshIndex) {
    // Refusing the forced buffer size makes the channel fall back to the ordinary SO_RCVBUF
    // request. The refused call is still recorded, which is why both appear in the expected table
    // with the same 8388608 bytes (8 MiB).
    fake::failOption(SOL_SOCKET, SO_RCVBUFFORCE, EPERM);
    ChannelConfig config;
    config.interfaceName = "fake0";
    // A bit timing is given only to show that a virtual link logs it as ignored, exactly once.
    config.nominal = BitTiming{500000, 875};  // a virtual link ignores it
    config.listenOnly = true;
    openFake(config);
    EXPECT_TRUE(channel->isOpen());
    EXPECT_EQ(channel->busState(), BusState::ErrorActive);
    const std::vector<std::tuple<int, int, std::uint32_t>> expected{
        {SOL_CAN_RAW, CAN_RAW_ERR_FILTER, CAN_ERR_MASK}, {SOL_SOCKET, SO_RXQ_OVFL, 1},
        {SOL_SOCKET, SO_TIMESTAMPING, 0x5C},             {SOL_SOCKET, SO_RCVBUFFORCE, 8388608},
        {SOL_SOCKET, SO_RCVBUF, 8388608},
    };
    std::vector<std::tuple<int, int, std::uint32_t>> actual;
    for (const auto& call : fake::options()) actual.emplace_back(call.level, call.option, call.value);
    EXPECT_EQ(actual, expected);
    // The fake resolves fake0 to the loopback interface, so the bind must use that index.
    EXPECT_EQ(fake::boundIndex(), static_cast<int>(fake::loopbackIndex()));
    EXPECT_EQ(countLines("fake0: virtual interface, bit timing ignored"), 1u);

    // A second open on an open channel is refused with AlreadyOpen. It creates no second socket
    // (one socket call in all) and leaves the channel open.
    auto again = channel->open();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code, ErrorCode::AlreadyOpen);
    EXPECT_EQ(again.error().message, "fake0 is already open");
    EXPECT_EQ(fake::socketCalls(), 1);
    EXPECT_TRUE(channel->isOpen());
}

// With no injected failure, the forced request succeeds and is the last option set, so no ordinary
// SO_RCVBUF request follows it.
TEST_F(ChannelFault, ForcedBufferAcceptedMeansNoOrdinaryRequest) {
    openFake();
    const auto calls = fake::options();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().option, SO_RCVBUFFORCE);
}

// Injects one failure at each step of open. Each case checks the errno-to-code mapping (EINVAL to
// InvalidArgument, EPERM to PermissionDenied, ENODEV to NotFound, the rest to IoError), the
// message made of the step name and strerror text, and the kept osError. It also checks that the
// channel ends closed.
TEST_F(ChannelFault, FailuresOfTheSocketStepsCloseWhatWasOpened) {
    struct Case {
        const char* what;
        std::function<void()> inject;
        ErrorCode code;
        std::string message;
        int osError;
    };
    // The case where the interface disappears carries osError 0, since that failure comes from the
    // lookup and not from a failing system call.
    const Case cases[] = {
        {"socket", [] { fake::failSocket(EAFNOSUPPORT); }, ErrorCode::IoError,
         "CAN socket: Address family not supported by protocol", EAFNOSUPPORT},
        {"error filter", [] { fake::failOption(SOL_CAN_RAW, CAN_RAW_ERR_FILTER, ENOPROTOOPT); }, ErrorCode::IoError,
         "set error filter: Protocol not available", ENOPROTOOPT},
        {"overflow counter", [] { fake::failOption(SOL_SOCKET, SO_RXQ_OVFL, EINVAL); }, ErrorCode::InvalidArgument,
         "enable overflow counter: Invalid argument", EINVAL},
        {"timestamping", [] { fake::failOption(SOL_SOCKET, SO_TIMESTAMPING, EPERM); }, ErrorCode::PermissionDenied,
         "enable timestamping: Operation not permitted", EPERM},
        {"bind", [] { fake::failBind(ENODEV); }, ErrorCode::NotFound, "bind to fake0: No such device", ENODEV},
        {"eventfd", [] { fake::failEventfd(EMFILE); }, ErrorCode::IoError, "eventfd: Too many open files", EMFILE},
        {"gone before bind", [] { fake::vanishInterface("fake0", 2); }, ErrorCode::NotFound,
         "CAN interface 'fake0' not found: is the adapter connected? `ip -br link` lists the interfaces", 0},
    };
    // The fixture resets the fake only once per test, so every case resets it again before
    // injecting its own failure.
    for (const Case& c : cases) {
        fake::reset();
        c.inject();
        ChannelConfig config;
        config.interfaceName = "fake0";
        auto chan = make(config);
        auto opened = chan->open();
        ASSERT_FALSE(opened.ok()) << c.what;
        EXPECT_EQ(opened.error().code, c.code) << c.what;
        EXPECT_EQ(opened.error().message, c.message) << c.what;
        EXPECT_EQ(opened.error().osError, c.osError) << c.what;
        EXPECT_FALSE(chan->isOpen()) << c.what;
        EXPECT_EQ(chan->busState(), BusState::ErrorActive) << c.what;  // step 3 stays
        // A peer exists only if a socket was created. Then recv returning 0 under MSG_DONTWAIT
        // shows the channel closed its end, while an open socket with no data would fail with
        // EAGAIN instead.
        if (fake::peer() >= 0) {
            char byte;
            EXPECT_EQ(::recv(fake::peer(), &byte, 1, MSG_DONTWAIT), 0) << c.what << ": socket left open";
        }
        // Clearing the injected failure lets the same channel object open successfully, which
        // shows that a failed open leaves nothing behind that blocks a retry.
        fake::reset();
        auto retry = chan->open();  // a failed open can be repeated
        EXPECT_TRUE(retry.ok()) << c.what;
        chan->close();
    }
}

// Both refusals come before any socket is created (no socket calls). Their messages carry the
// shell commands to make the link FD capable or to create it.
TEST_F(ChannelFault, VirtualLinkRefusals) {
    ChannelConfig config;
    config.interfaceName = "fake0";
    config.fd = true;  // loopback's MTU is not 72
    auto chan = make(config);
    auto opened = chan->open();
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code, ErrorCode::Unsupported);
    EXPECT_EQ(opened.error().message,
              "fake0 is not CAN FD capable. Change it in a terminal: `sudo ip link set fake0 down && sudo ip link set "
              "fake0 mtu 72 up`");
    EXPECT_EQ(fake::socketCalls(), 0);

    // An unknown name gives NotFound with a hint to load vcan and add the link under that name.
    config.fd = false;
    config.interfaceName = "vcan-missing";
    auto missing = make(config)->open();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
    EXPECT_NE(missing.error().message.find("`sudo modprobe vcan && sudo ip link add dev vcan-missing type vcan"),
              std::string::npos);
    EXPECT_EQ(fake::socketCalls(), 0);
}

// openChannel checks the configuration without touching the kernel. The empty name is reported
// before the data bitrate problem, and a data bitrate without fd is refused with osError 0.
TEST_F(ChannelFault, OpenChannelRefusalsAndFreshState) {
    ChannelConfig config;
    config.data = BitTiming{2000000, 0};
    auto empty = SocketCanAdapter{}.openChannel(config);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(empty.error().message, "no CAN interface given");
    config.interfaceName = "fake0";
    auto noFd = SocketCanAdapter{}.openChannel(config);
    ASSERT_FALSE(noFd.ok());
    EXPECT_EQ(noFd.error().message, "data bitrate requires CAN FD");
    EXPECT_EQ(noFd.error().osError, 0);

    // With fd set, even a missing interface yields an object. Its state is Unknown until an open
    // is attempted, unlike the ErrorActive left after a failed open above.
    config.fd = true;
    config.interfaceName = "does-not-exist";
    auto fresh = make(config);
    EXPECT_FALSE(fresh->isOpen());
    EXPECT_EQ(fresh->name(), "does-not-exist");
    EXPECT_EQ(fresh->busState(), BusState::Unknown);
    const ChannelStats s = fresh->stats();
    EXPECT_EQ(s.framesReceived + s.framesSent + s.framesDropped + s.errorFrames + s.busOffCount + s.sendErrors, 0u);
    // Closing a channel that never opened, twice over, is harmless and leaves it closed.
    fresh->close();
    fresh->close();
    EXPECT_FALSE(fresh->isOpen());
    // The id 0xFFFF is out of range, yet the answer is NotOpen, so the open check comes before
    // frame validation.
    auto sent = fresh->send(CanFrame{.id = 0xFFFF});  // not open wins over invalid
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().code, ErrorCode::NotOpen);
    EXPECT_EQ(sent.error().message, "does-not-exist is not open");
    EXPECT_EQ(fake::socketCalls(), 0);
}

// --- send ---

TEST_F(ChannelFault, SendWritesTheKernelFrameAndCounts) {
    openFake();
    ASSERT_TRUE(channel->send(parseFrame("123#1122").value()).ok());
    // The buffer is larger than any CAN frame structure, so a frame of the wrong size would show
    // in the received length rather than be cut to fit.
    std::uint8_t bytes[80];
    // 16 bytes is the size of a classic can_frame, the kind a classic channel writes.
    ASSERT_EQ(::recv(fake::peer(), bytes, sizeof bytes, 0), 16);
    const std::uint8_t expected[16] = {0x23, 0x01, 0, 0, 2, 0, 0, 0, 0x11, 0x22, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(bytes, expected, 16), 0);
    EXPECT_EQ(channel->stats().framesSent, 1u);

    // Both refusals happen before the write: an FD frame on a classic channel, and id 0x800, which
    // does not fit the 11 bits of a standard id (0x7FF at most). Neither one counts as sent or as
    // a send error.
    auto fd = channel->send(parseFrame("123##1AA").value());
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(fd.error().message, "CAN FD frame on a classic CAN channel");
    auto invalid = channel->send(CanFrame{.id = 0x800});
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().message, "CAN identifier out of range");
    EXPECT_EQ(channel->stats().framesSent, 1u);
    EXPECT_EQ(channel->stats().sendErrors, 0u);
}

// Runs every combination of a full queue (EAGAIN or ENOBUFS) and a timeout. A zero or negative
// timeout means one write and no pause. 20 ms means writes separated by 100 µs pauses until the
// deadline, then WouldBlock with the last errno and one send error.
TEST_F(ChannelFault, FullQueueRetriesUntilTheDeadline) {
    for (int errnum : {EAGAIN, ENOBUFS}) {
        for (std::int64_t timeoutMs : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{20}}) {
            fake::reset();
            ChannelConfig config;
            config.sendTimeoutMs = timeoutMs;
            openFake(config);
            std::atomic<int> writes{0};
            // Returning a value from the hook replaces the real write. Returning nullopt lets the
            // real write happen, as the next test relies on.
            fake::setWriteHook([&](const void*, std::size_t) -> std::optional<ssize_t> {
                ++writes;
                errno = errnum;
                return -1;
            });
            const auto start = Clock::now();
            auto sent = channel->send(parseFrame("123#11").value());
            const auto elapsed = Clock::now() - start;
            ASSERT_FALSE(sent.ok());
            EXPECT_EQ(sent.error().code, ErrorCode::WouldBlock);
            EXPECT_EQ(sent.error().osError, errnum);
            EXPECT_EQ(sent.error().message, std::string{"send on fake0: "} + std::strerror(errnum));
            EXPECT_EQ(channel->stats().sendErrors, 1u);
            EXPECT_EQ(channel->stats().framesSent, 0u);
            const auto sleeps = fake::sleeps();
            if (timeoutMs <= 0) {
                EXPECT_EQ(writes.load(), 1) << timeoutMs;
                EXPECT_TRUE(sleeps.empty()) << timeoutMs;
            } else {
                EXPECT_GE(elapsed, std::chrono::milliseconds{20});
                EXPECT_LT(elapsed, std::chrono::milliseconds{200});
                EXPECT_GT(writes.load(), 2);
                // Each retry is preceded by exactly one 100 µs pause, so for example 50 writes
                // give 49 recorded sleeps.
                EXPECT_EQ(static_cast<int>(sleeps.size()), writes.load() - 1);  // one pause between two writes
                for (const timespec& ts : sleeps) EXPECT_TRUE(ts.tv_sec == 0 && ts.tv_nsec == 100000);
            }
            // The channel is destroyed at the end of each pass, before the next pass resets the
            // fake, in the same order as TearDown.
            channel.reset();
        }
    }
}

TEST_F(ChannelFault, InterruptedWriteAndPauseAreResumed) {
    ChannelConfig config;
    config.sendTimeoutMs = 0;  // EINTR is retried without looking at the deadline
    openFake(config);
    std::atomic<int> writes{0};
    // The first three writes fail with EINTR and the fourth goes through to the real write. Four
    // writes and no pause are expected even though the timeout is zero.
    fake::setWriteHook([&](const void*, std::size_t) -> std::optional<ssize_t> {
        if (++writes > 3) return std::nullopt;
        errno = EINTR;
        return -1;
    });
    ASSERT_TRUE(channel->send(parseFrame("321#AB").value()).ok());
    EXPECT_EQ(writes.load(), 4);
    EXPECT_TRUE(fake::sleeps().empty());
    EXPECT_EQ(channel->stats().framesSent, 1u);
    EXPECT_EQ(channel->stats().sendErrors, 0u);
    // Destroyed before the fake is reset for the second half, as in TearDown.
    channel.reset();

    fake::reset();
    openFake();
    writes = 0;
    // Trace: the first write fails with ENOBUFS, and the 100 µs pause is interrupted with 40 µs
    // left. The next pause of 40 µs is interrupted with 10 µs left, and the pause of 10 µs runs
    // for real. Then the second write succeeds, giving three sleeps and two writes.
    fake::setWriteHook([&](const void*, std::size_t) -> std::optional<ssize_t> {
        if (++writes > 1) return std::nullopt;
        errno = ENOBUFS;
        return -1;
    });
    std::atomic<int> sleepCalls{0};
    fake::setSleepHook([&](const timespec*, timespec* remaining) -> std::optional<int> {
        if (++sleepCalls > 2) return std::nullopt;
        *remaining = {0, sleepCalls == 1 ? 40000 : 10000};  // interrupted with time left
        errno = EINTR;
        return -1;
    });
    ASSERT_TRUE(channel->send(parseFrame("321#AB").value()).ok());
    const auto sleeps = fake::sleeps();
    ASSERT_EQ(sleeps.size(), 3u);
    EXPECT_EQ(sleeps[0].tv_nsec, 100000);
    EXPECT_EQ(sleeps[1].tv_nsec, 40000);  // the remaining time, not a fresh pause
    EXPECT_EQ(sleeps[2].tv_nsec, 10000);
    EXPECT_EQ(writes.load(), 2);
    EXPECT_EQ(channel->stats().framesSent, 1u);
}

// A short write and any errno other than EINTR, EAGAIN or ENOBUFS fail on the first write without
// a pause. Each counts as a send error.
TEST_F(ChannelFault, ShortWriteAndOtherErrorsFailAtOnce) {
    openFake();
    std::atomic<int> writes{0};
    fake::setWriteHook([&](const void*, std::size_t size) -> std::optional<ssize_t> {
        ++writes;
        // Half the frame size is returned, so the kernel appears to take only part of the frame.
        // The channel reports that as EIO.
        return static_cast<ssize_t>(size / 2);
    });
    auto shortWrite = channel->send(parseFrame("123#1122").value());
    ASSERT_FALSE(shortWrite.ok());
    EXPECT_EQ(shortWrite.error().code, ErrorCode::IoError);
    EXPECT_EQ(shortWrite.error().osError, EIO);
    EXPECT_EQ(shortWrite.error().message, "send on fake0: Input/output error");
    EXPECT_EQ(writes.load(), 1);

    fake::setWriteHook([&](const void*, std::size_t) -> std::optional<ssize_t> {
        ++writes;
        errno = ENETDOWN;
        return -1;
    });
    auto down = channel->send(parseFrame("123#1122").value());
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error().osError, ENETDOWN);
    EXPECT_EQ(down.error().message, "send on fake0: Network is down");
    EXPECT_EQ(writes.load(), 2);
    EXPECT_EQ(channel->stats().sendErrors, 2u);
    EXPECT_TRUE(fake::sleeps().empty());

    // Clearing the hook restores the real write. The channel still sends after two failed sends.
    fake::setWriteHook(nullptr);
    EXPECT_TRUE(channel->send(parseFrame("123#1122").value()).ok());  // still usable
}

// --- receive thread ---

TEST_F(ChannelFault, ReceivedFramesAndErrorFramesReachTheSink) {
    // Two data frames, one standard and one extended, and a bus-off error frame. The error frame
    // counts in errorFrames, not framesReceived, never reaches onFrames, and moves the state to
    // BusOff.
    openFake();
    writeToChannel(dataFrame(0x111, 1));
    writeToChannel(dataFrame(0x1ABCDEF0 | CAN_EFF_FLAG, 2));
    struct can_frame busOff{};
    busOff.can_id = CAN_ERR_FLAG | CAN_ERR_BUSOFF;
    busOff.len = 8;
    writeToChannel(busOff);
    ASSERT_TRUE(waitUntil([&] { return channel->stats().errorFrames == 1 && channel->stats().framesReceived == 2; }));
    channel->close();  // the last onFrames call is over once close returns
    const auto frames = sink.framesCopy();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].id, 0x111u);
    // The extended frame's id arrives without CAN_EFF_FLAG mixed in, with the flag carried as
    // FrameFlags::Extended instead.
    EXPECT_EQ(frames[1].id, 0x1ABCDEF0u);
    EXPECT_EQ(frames[1].flags, FrameFlags::Extended);
    EXPECT_EQ(frames[1].data[0], 2);
    EXPECT_EQ(channel->busState(), BusState::BusOff);
    EXPECT_EQ(channel->stats().busOffCount, 1u);
    EXPECT_EQ(channel->stats().framesReceived, 2u);  // close keeps the totals
    EXPECT_EQ(channel->busState(), BusState::BusOff);
}

// Holds the receive thread's wait until all three frames are queued, so they are read in one
// batch. The bus-off frame sits between the two data frames, yet its two events (StateChanged,
// then ErrorFrame) come before the single frames call carrying both data frames.
TEST_F(ChannelFault, EventsOfABatchComeBeforeItsFrames) {
    std::mutex gateMutex;
    std::condition_variable gateOpened;
    bool gate = false;
    // A wait on two descriptors is the receive thread's wait on the socket and its stop
    // descriptor. Any other poll passes through untouched.
    fake::setPollHook([&](pollfd*, unsigned nfds, int) -> std::optional<int> {
        if (nfds != 2) return std::nullopt;
        std::unique_lock lock{gateMutex};
        gateOpened.wait(lock, [&] { return gate; });
        return std::nullopt;
    });
    openFake();
    writeToChannel(dataFrame(0x001, 1));
    struct can_frame busOff{};
    busOff.can_id = CAN_ERR_FLAG | CAN_ERR_BUSOFF;
    writeToChannel(busOff);
    writeToChannel(dataFrame(0x002, 2));
    {
        std::lock_guard lock{gateMutex};
        gate = true;
    }
    gateOpened.notify_all();
    ASSERT_TRUE(waitUntil([&] { return channel->stats().framesReceived == 2; }));
    // Error frames alone, in one batch or two: events, and no frame call at all.
    struct can_frame ack{};
    ack.can_id = CAN_ERR_FLAG | CAN_ERR_ACK;
    writeToChannel(ack);
    writeToChannel(ack);
    // The three error frames so far are the bus-off frame and the two ACK errors. Each ACK error
    // gives one event and no state change.
    ASSERT_TRUE(waitUntil([&] { return channel->stats().errorFrames == 3; }));
    channel->close();  // the batch in progress ends before close returns
    using Call = RecordingSink::Call;
    EXPECT_EQ(sink.calls, (std::vector<Call>{Call::Event, Call::Event, Call::Frames, Call::Event, Call::Event}));
    EXPECT_EQ(channel->stats().framesReceived, 2u);
    EXPECT_EQ(sink.events[0].kind, BusEventKind::StateChanged);
    EXPECT_EQ(sink.events[1].kind, BusEventKind::ErrorFrame);
    EXPECT_EQ(sink.batchSizes, std::vector<std::size_t>{2});
    EXPECT_EQ(sink.frames[0].id, 1u);
    EXPECT_EQ(sink.frames[1].id, 2u);
}

// A batch size of 0 is treated as 1. recvmmsg is never asked for more than one message, it is
// always non-blocking, and five frames arrive as five batches of one.
TEST_F(ChannelFault, BatchOfZeroTakesOneMessagePerCall) {
    ChannelConfig config;
    config.rxBatch = 0;
    std::atomic<unsigned> largestCall{0};
    fake::setRecvHook([&](int, mmsghdr*, unsigned vlen, int flags) -> std::optional<int> {
        if (vlen > largestCall) largestCall = vlen;
        EXPECT_EQ(flags, MSG_DONTWAIT);
        return std::nullopt;
    });
    openFake(config);
    for (std::uint8_t i = 0; i < 5; ++i) writeToChannel(dataFrame(0x100 + i, i));
    ASSERT_TRUE(waitUntil([&] { return channel->stats().framesReceived == 5; }));
    channel->close();
    EXPECT_EQ(largestCall.load(), 1u);
    EXPECT_EQ(sink.batchSizes, std::vector<std::size_t>(5, 1));
}

// Linux limits a thread name to 15 characters plus the terminator. So "rx-" (3) plus the first 12
// characters of the 15-character interface name gives "rx-fake01234567".
TEST_F(ChannelFault, ThreadNameIsRxAndTheInterfaceCutTo15) {
    ChannelConfig config;
    config.interfaceName = "fake0123456789a";  // 15 bytes, the longest name: "rx-" and it are 18
    openFake(config);
    bool found = false;
    // Scans the name of every thread of the process, repeating the scan because the receive thread
    // may not have named itself yet when open returns.
    ASSERT_TRUE(waitUntil([&] {
        DIR* tasks = ::opendir("/proc/self/task");
        while (dirent* entry = ::readdir(tasks)) {
            std::ifstream comm{std::string{"/proc/self/task/"} + entry->d_name + "/comm"};
            std::string name;
            std::getline(comm, name);
            found = found || name == "rx-fake01234567";
        }
        ::closedir(tasks);
        return found;
    }));
}

// Ten receive failures in a row, each followed by a pause on one descriptor with a 100 ms timeout,
// make one run. The run logs one line and emits one LinkError event carrying the errno and the
// current state.
TEST_F(ChannelFault, ReceiveFailuresAreReportedOncePerRun) {
    std::atomic<int> failuresLeft{10};
    fake::setRecvHook([&](int, mmsghdr*, unsigned, int) -> std::optional<int> {
        if (failuresLeft.load() == 0) return std::nullopt;
        --failuresLeft;
        errno = ENETDOWN;
        return -1;
    });
    std::atomic<int> pauses{0};
    // The pause waits on a single descriptor, which tells it apart from the two-descriptor wait.
    // Returning 0 reports it as timed out at once.
    fake::setPollHook([&](pollfd*, unsigned nfds, int timeout) -> std::optional<int> {
        if (nfds == 1) {
            EXPECT_EQ(timeout, 100);
            ++pauses;
            return 0;  // the pause times out at once: keeps the test short
        }
        return std::nullopt;
    });
    openFake();
    writeToChannel(dataFrame(0x123, 1));  // keeps the socket readable during the failures
    ASSERT_TRUE(waitUntil([&] { return channel->stats().framesReceived == 1; }));
    EXPECT_EQ(pauses.load(), 10);
    EXPECT_EQ(countLines("fake0: receive failed: Network is down"), 1u);
    auto events = sink.eventsCopy();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, BusEventKind::LinkError);
    EXPECT_EQ(events[0].value, static_cast<std::uint32_t>(ENETDOWN));
    EXPECT_EQ(events[0].state, BusState::ErrorActive);

    // The received frame ended the earlier run, so a new run of three failures is reported again,
    // giving two lines and two events in all.
    failuresLeft = 3;
    writeToChannel(dataFrame(0x124, 2));
    ASSERT_TRUE(waitUntil([&] { return channel->stats().framesReceived == 2; }));
    EXPECT_EQ(countLines("fake0: receive failed: Network is down"), 2u);
    EXPECT_EQ(sink.eventsCopy().size(), 2u);
}

// Every receive fails, so after the first report the thread sits in its real 100 ms pause. Close
// returning within 150 ms shows that the pause also wakes on the stop request, and the repeated
// failures still give only one event.
TEST_F(ChannelFault, StopDuringTheFailurePauseEndsTheThread) {
    fake::setRecvHook([&](int, mmsghdr*, unsigned, int) -> std::optional<int> {
        errno = EIO;
        return -1;
    });
    openFake();
    writeToChannel(dataFrame(0x123, 1));
    ASSERT_TRUE(waitUntil([&] { return sink.eventsCopy().size() == 1; }));
    const auto start = Clock::now();
    channel->close();  // the real 100 ms pause sees the stop request
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds{150});
    EXPECT_EQ(sink.eventsCopy().size(), 1u);
}

TEST_F(ChannelFault, FailedWaitEndsTheThreadButTheChannelStaysOpen) {
    std::atomic<int> waits{0};
    // Two interrupted waits are retried silently. The third wait fails with ENOMEM, which ends the
    // receive thread with one LinkError event and one log line.
    fake::setPollHook([&](pollfd*, unsigned nfds, int) -> std::optional<int> {
        if (nfds != 2) return std::nullopt;
        if (++waits <= 2) {
            errno = EINTR;  // waits again, reports nothing
            return -1;
        }
        errno = ENOMEM;
        return -1;
    });
    openFake();
    ASSERT_TRUE(waitUntil([&] { return sink.eventsCopy().size() == 1; }));
    EXPECT_EQ(waits.load(), 3);
    EXPECT_EQ(sink.events[0].kind, BusEventKind::LinkError);
    EXPECT_EQ(sink.events[0].value, static_cast<std::uint32_t>(ENOMEM));
    EXPECT_EQ(countLines("fake0: receive failed: Cannot allocate memory"), 1u);
    // The channel stays open after its thread has ended. Send still works, a frame written to it
    // is no longer counted, open still says AlreadyOpen, and close returns at once without
    // reporting anything more.
    EXPECT_TRUE(channel->isOpen());
    EXPECT_TRUE(channel->send(parseFrame("123#11").value()).ok());
    writeToChannel(dataFrame(0x123, 1));
    ::poll(nullptr, 0, 50);
    EXPECT_EQ(channel->stats().framesReceived, 0u);
    auto again = channel->open();
    EXPECT_EQ(again.error().code, ErrorCode::AlreadyOpen);
    const auto start = Clock::now();
    channel->close();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds{50});
    EXPECT_FALSE(channel->isOpen());
    EXPECT_EQ(sink.eventsCopy().size(), 1u);
}

// The receive failure is reported once. The wait that then fails with EBADF belongs to the same
// run and gives no second event, so exactly one event, for ENETDOWN, is expected.
TEST_F(ChannelFault, FailedWaitAfterAReportedReceiveFailureIsNotReportedAgain) {
    std::atomic<bool> receiveFailed{false};
    fake::setRecvHook([&](int, mmsghdr*, unsigned, int) -> std::optional<int> {
        receiveFailed = true;
        errno = ENETDOWN;
        return -1;
    });
    fake::setPollHook([&](pollfd*, unsigned nfds, int) -> std::optional<int> {
        // The pause after the failed receive returns at once, so the next two-descriptor wait
        // follows quickly.
        if (nfds == 1) return 0;
        if (!receiveFailed) return std::nullopt;
        errno = EBADF;
        return -1;
    });
    openFake();
    writeToChannel(dataFrame(0x123, 1));
    ASSERT_TRUE(waitUntil([&] { return receiveFailed.load(); }));
    ::poll(nullptr, 0, 50);
    channel->close();
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].value, static_cast<std::uint32_t>(ENETDOWN));
}

// The stop request wins over frames waiting in the same wake-up: close does not
// wait for them to be read, and none reaches the sink.
TEST_F(ChannelFault, StopRequestWithFramesPendingEndsWithoutReadingThem) {
    // Counts receive calls. None are expected, since the thread must leave on the stop request
    // without reading the three waiting frames.
    std::atomic<int> receiveCalls{0};
    fake::setRecvHook([&](int, mmsghdr*, unsigned, int) -> std::optional<int> {
        ++receiveCalls;
        return std::nullopt;
    });
    fake::setPollHook([&](pollfd* fds, unsigned nfds, int timeout) -> std::optional<int> {
        if (nfds != 2) return std::nullopt;
        // Hold the first wait until close has signalled, so both descriptors are ready.
        pollfd stop{fds[1].fd, POLLIN, 0};
        fake::realPoll(&stop, 1, -1);
        return fake::realPoll(fds, nfds, timeout);
    });
    openFake();
    for (std::uint8_t i = 0; i < 3; ++i) writeToChannel(dataFrame(0x100 + i, i));
    channel->close();
    EXPECT_EQ(receiveCalls.load(), 0);
    EXPECT_EQ(channel->stats().framesReceived, 0u);
    EXPECT_TRUE(sink.frames.empty());
}

// Receives one message per call and gives the first ones the drop counters in
// `values`, as the kernel's SO_RXQ_OVFL control message.
void injectDropCounters(std::vector<std::uint32_t> values) {
    // The queue and its mutex sit behind shared pointers, so the hook's by-value copy keeps them
    // alive after this function returns. The mutex guards the queue, because the hook runs on the
    // receive thread.
    auto counters = std::make_shared<std::vector<std::uint32_t>>(std::move(values));
    auto countersMutex = std::make_shared<std::mutex>();
    fake::setRecvHook([=](int fd, mmsghdr* msgs, unsigned vlen, int flags) -> std::optional<int> {
        // Asks the real call for at most one message, so each counter value is attached to exactly
        // one received frame, in order.
        const int n = fake::realRecvmmsg(fd, msgs, 1 < vlen ? 1 : vlen, flags);
        // A failed or empty receive is passed back untouched and uses up no counter value.
        if (n <= 0) return n;
        std::lock_guard lock{*countersMutex};
        if (counters->empty()) return n;
        msghdr& header = msgs[0].msg_hdr;
        // Replaces the control data with a single SO_RXQ_OVFL entry holding the next counter
        // value, which is then removed from the queue.
        header.msg_controllen = CMSG_SPACE(sizeof(std::uint32_t));
        cmsghdr* entry = CMSG_FIRSTHDR(&header);
        entry->cmsg_len = CMSG_LEN(sizeof(std::uint32_t));
        entry->cmsg_level = SOL_SOCKET;
        entry->cmsg_type = SO_RXQ_OVFL;
        std::memcpy(CMSG_DATA(entry), &counters->front(), sizeof(std::uint32_t));
        counters->erase(counters->begin());
        return n;
    });
}

// Each event carries the counter's change modulo 2^32. From 0 to 5 gives 5. From 5 to 5 gives
// nothing. From 5 to 0xFFFFFFFE gives 0xFFFFFFF9, and from 0xFFFFFFFE to 1 wraps to 3. The 64-bit
// total is 0xFFFFFFFE + 3, past 32 bits.
TEST_F(ChannelFault, DropCounterWrapsModulo32Bits) {
    injectDropCounters({5, 5, 0xFFFFFFFEu, 1});
    openFake();
    for (std::uint8_t i = 0; i < 4; ++i) writeToChannel(dataFrame(0x100 + i, i));
    ASSERT_TRUE(waitUntil([&] { return channel->stats().framesReceived == 4; }));
    channel->close();
    EXPECT_EQ(channel->stats().framesDropped, 0xFFFFFFFEull + 3);
    std::vector<std::uint32_t> overflows;
    for (const BusEvent& e : sink.events) {
        EXPECT_EQ(e.kind, BusEventKind::RxOverflow);
        overflows.push_back(e.value);
    }
    EXPECT_EQ(overflows, (std::vector<std::uint32_t>{5, 0xFFFFFFF9u, 3}));
}

// The hook survives close and open because the fake is not reset. After reopening, the counter 3
// from the new socket counts as 3 dropped rather than as a wrapped difference from 7, so the total
// is 10.
TEST_F(ChannelFault, ReopenMeasuresTheNewSocketsDropCounterFromZero) {
    injectDropCounters({7, 3});
    openFake();
    writeToChannel(dataFrame(0x100, 0));
    ASSERT_TRUE(waitUntil([&] { return channel->stats().framesReceived == 1; }));
    channel->close();
    ASSERT_TRUE(channel->open().ok());
    writeToChannel(dataFrame(0x101, 1));
    ASSERT_TRUE(waitUntil([&] { return channel->stats().framesReceived == 2; }));
    channel->close();
    EXPECT_EQ(channel->stats().framesDropped, 7u + 3u);
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[1].value, 3u);
}

// Open, close and destroy while frames flow: ThreadSanitizer watches this one.
TEST_F(ChannelFault, OpenCloseDestroyWhileFramesFlow) {
    // Forty rounds of a writer flooding data and controller error frames while the main thread
    // reads stats and state and sends. Even rounds close and then destroy, odd rounds destroy an
    // open channel, and after either returns the sink must not be called.
    for (int round = 0; round < 40; ++round) {
        fake::reset();
        bool closed = false;
        std::atomic<bool> callAfterClose{false};
        // closed is a plain bool written only on the main thread. A sink call overlapping that
        // write after close returns would be flagged through late, and ThreadSanitizer would also
        // see it as a race.
        struct StrictSink final : IFrameSink {
            explicit StrictSink(bool& closed, std::atomic<bool>& late) : closed(closed), late(late) {}
            void onFrames(const CanFrame*, std::size_t count) override {
                if (closed) late = true;
                frames += count;
            }
            void onEvent(const BusEvent&) override {
                if (closed) late = true;
            }
            bool& closed;
            std::atomic<bool>& late;
            std::size_t frames = 0;
        } strict{closed, callAfterClose};

        ChannelConfig config;
        config.interfaceName = "fake0";
        auto chan = make(config);
        chan->setSink(&strict);
        ASSERT_TRUE(chan->open().ok());
        const int peer = fake::peer();
        std::atomic<bool> stop{false};
        std::thread writer{[&] {
            struct can_frame frame = dataFrame(0x42, 0);
            while (!stop) {
                (void)::send(peer, &frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT);
                struct can_frame error{};
                error.can_id = CAN_ERR_FLAG | CAN_ERR_CRTL;
                // The data frame's first byte grows each loop. Its low bit makes the error frame
                // alternate between two controller error values.
                error.data[1] = static_cast<std::uint8_t>(frame.data[0]++ & 1 ? 0x04 : 0x40);
                (void)::send(peer, &error, sizeof error, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }};
        for (int i = 0; i < 20; ++i) {
            (void)chan->stats();
            (void)chan->busState();
            (void)chan->send(parseFrame("123#11").value());
        }
        if (round % 2 == 0) {
            chan->close();
            closed = true;
            EXPECT_FALSE(chan->isOpen());
            (void)chan->stats();
        }
        chan.reset();  // destroying an open channel stops it as close does
        closed = true;
        // The writer is stopped only after the channel is gone, so frames keep arriving while it
        // closes or is destroyed.
        stop = true;
        writer.join();
        EXPECT_FALSE(callAfterClose.load()) << round;
    }
}

}  // namespace
}  // namespace ruvo::hal
