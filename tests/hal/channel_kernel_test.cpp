// The channel against a real SocketCAN kernel, inside the test guest
// (channel_kernel_test.sh makes the links). The independent peer is a raw CAN
// socket opened here with the kernel's own structs.
#include <gtest/gtest.h>

#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/notation.h"
#include "hal/netlink.h"
#include "hal/socketcan_adapter.h"
#include "tests/hal/log_capture.h"
#include "tests/hal/recording_sink.h"

namespace ruvo::hal {
namespace {

using testing::logLines;
using testing::RecordingSink;
using Clock = std::chrono::steady_clock;

// Steady-clock time in nanoseconds since the clock's epoch; the tests compare it with frame
// timestamps, which they require to lie on the same clock within a 2 ms margin.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Returns the status of std::system as it is; the link tests treat 0 as the ip command having
// succeeded.
int shell(const std::string& command) { return std::system(command.c_str()); }

// Checks the predicate, then sleeps 2 ms, until it holds or the limit (10 s by default) has
// passed; false means timeout, so callers ASSERT on it instead of hanging. The predicate is called
// once per round, which lets a predicate with side effects (the drain check below) compare one
// call with the next.
template <typename Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds{10}) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
    return true;
}

// Keeps the calling thread on the CPU it runs on, for the guard's lifetime; then
// the thread may run anywhere it could before, and so may the threads it starts.
class StayOnThisCpu {
public:
    // Saves the current mask first, then narrows it to the one CPU sched_getcpu reports; failures
    // are only EXPECTs, so a test goes on unpinned rather than stopping.
    StayOnThisCpu() {
        EXPECT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
        cpu_set_t here;
        CPU_ZERO(&here);
        CPU_SET(static_cast<unsigned>(::sched_getcpu()), &here);
        EXPECT_EQ(::sched_setaffinity(0, sizeof here, &here), 0);
    }
    // Restores the saved mask; threads started while the guard lived keep the single-CPU mask they
    // inherited, which is why Kernel::TearDown checks the test thread's mask.
    ~StayOnThisCpu() { EXPECT_EQ(::sched_setaffinity(0, sizeof before, &before), 0); }
    // Copying is deleted: a copy would restore the saved mask a second time, perhaps after another
    // guard has pinned again.
    StayOnThisCpu(const StayOnThisCpu&) = delete;
    StayOnThisCpu& operator=(const StayOnThisCpu&) = delete;

private:
    // Affinity mask at construction, the one the destructor puts back.
    cpu_set_t before;
};

// A raw CAN socket of the test's own, FD frames on, bound to one interface.
class Peer {
public:
    // The pinned member is declared before fd, so the thread is pinned before the socket exists;
    // on destruction the body closes fd first and the mask is restored after. With
    // CAN_RAW_FD_FRAMES on, a read returns 16 bytes for a classic frame and 72 for an FD one;
    // errors=true lets every error class through the error filter.
    explicit Peer(const char* ifName, bool errors = false) {
        fd = ::socket(AF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
        EXPECT_GE(fd, 0);
        const int on = 1;
        EXPECT_EQ(::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on), 0);
        if (errors) {
            const can_err_mask_t mask = CAN_ERR_MASK;
            EXPECT_EQ(::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &mask, sizeof mask), 0);
        }
        struct sockaddr_can address{};
        address.can_family = AF_CAN;
        address.can_ifindex = static_cast<int>(::if_nametoindex(ifName));
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << ifName;
    }
    ~Peer() { ::close(fd); }

    // A burst can fill the link's transmit queue, which write reports as ENOBUFS; this waits 200
    // µs and retries for as long as that lasts. Any other error or a short write gives false at
    // once.
    bool write(const void* frame, std::size_t size) {
        for (;;) {
            const ssize_t n = ::write(fd, frame, size);
            if (n == static_cast<ssize_t>(size)) return true;
            if (n < 0 && errno == ENOBUFS) {
                std::this_thread::sleep_for(std::chrono::microseconds{200});
                continue;
            }
            return false;
        }
    }
    // The size passed is the struct's own, 16 bytes for classic and 72 for FD; the kernel tells
    // the two kinds apart by that length.
    bool write(const struct can_frame& frame) { return write(&frame, sizeof frame); }
    bool write(const struct canfd_frame& frame) { return write(&frame, sizeof frame); }
    // One message, or -1 after a second without one.
    ssize_t read(struct canfd_frame& frame) {
        // Waits at most 1000 ms; the result is read's byte count, 16 or 72 with FD frames on, so
        // callers can check which kind arrived.
        struct pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 1000) <= 0) return -1;
        return ::read(fd, &frame, sizeof frame);
    }

    // The kernel loops a written frame back through the writing CPU's backlog:
    // a writer that moves to another CPU can overtake its own earlier frames.
    // The tests compare orders, so the writer stays put while the peer lives.
    StayOnThisCpu pinned;
    // -1 until the constructor's socket call replaces it.
    int fd = -1;
};

// Zero-initialised, so unused data bytes and reserved fields are 0; callers pass at most 8 bytes,
// the size of data, and len is the payload count, 0 for the RTR frame.
struct can_frame classic(canid_t id, std::initializer_list<std::uint8_t> payload) {
    struct can_frame frame{};
    frame.can_id = id;
    frame.len = static_cast<std::uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), frame.data);
    return frame;
}

// Only creates the channel; tests call open themselves so they can check its result.
std::unique_ptr<ICanChannel> makeChannel(const std::string& ifName, bool fd = false) {
    ChannelConfig config;
    config.interfaceName = ifName;
    config.fd = fd;
    auto created = SocketCanAdapter{}.openChannel(config);
    EXPECT_TRUE(created.ok());
    return std::move(created).value();
}

// Same as above for a fully filled configuration, e.g. bit timing or listen-only.
std::unique_ptr<ICanChannel> makeChannel(const ChannelConfig& config) {
    auto created = SocketCanAdapter{}.openChannel(config);
    EXPECT_TRUE(created.ok());
    return std::move(created).value();
}

// Requires the exact code and text and osError 0. Afterwards the channel must be open only for
// AlreadyOpen: refusing a second open keeps the first open intact, while every other refusal
// leaves a closed channel closed.
void expectOpenFails(ICanChannel& channel, ErrorCode code, const std::string& message) {
    auto opened = channel.open();
    // An ASSERT here returns from this helper only; the calling test goes on with its next line.
    ASSERT_FALSE(opened.ok()) << channel.name();
    EXPECT_EQ(opened.error().code, code) << channel.name();
    EXPECT_EQ(opened.error().message, message) << channel.name();
    EXPECT_EQ(opened.error().osError, 0) << channel.name();
    EXPECT_EQ(channel.isOpen(), code == ErrorCode::AlreadyOpen) << channel.name();
}

// The tail the permission refusal must end with; it names the running binary, so the path is read
// from /proc/self/exe rather than written into the test.
std::string permissionSentence() {
    return ". Setting the bitrate needs the right CAP_NET_ADMIN; grant it once in a terminal, then start the program "
           "again: `sudo setcap cap_net_admin+ep " +
           std::filesystem::read_symlink("/proc/self/exe").string() + "`";
}

class Kernel : public ::testing::Test {
protected:
    // Log lines are captured process-wide, so each test starts with none and its counts see only
    // its own lines; the CPU mask is recorded for the TearDown comparison.
    void SetUp() override {
        logLines().clear();
        ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
    }
    // The receive threads of later tests start from this thread: it must not stay pinned.
    void TearDown() override {
        // A Peer or StayOnThisCpu that outlived its scope, or restored the wrong mask, shows up
        // here as a CPU count smaller than the recorded one.
        cpu_set_t now;
        ASSERT_EQ(::sched_getaffinity(0, sizeof now, &now), 0);
        EXPECT_TRUE(CPU_EQUAL(&now, &cpus)) << CPU_COUNT(&now) << " of " << CPU_COUNT(&cpus) << " CPUs";
    }

    // Affinity mask of the test thread at SetUp.
    cpu_set_t cpus;
};

// --- open on virtual links ---

TEST_F(Kernel, OpenOnVcanAndItsRefusals) {
    // A virtual link has no controller, so the channel reports ErrorActive right after open.
    auto channel = makeChannel("vcan0");
    ASSERT_TRUE(channel->open().ok());
    EXPECT_TRUE(channel->isOpen());
    EXPECT_EQ(channel->busState(), BusState::ErrorActive);
    // A second open is refused and the channel stays open; close then makes isOpen false.
    expectOpenFails(*channel, ErrorCode::AlreadyOpen, "vcan0 is already open");
    EXPECT_TRUE(channel->isOpen());
    channel->close();
    EXPECT_FALSE(channel->isOpen());

    // The same text is expected with and without FD, since the link is refused for being down
    // before anything else.
    const std::string m1 = "vcandown is down. Switch it on in a terminal: `sudo ip link set vcandown up`";
    expectOpenFails(*makeChannel("vcandown"), ErrorCode::NotOpen, m1);
    expectOpenFails(*makeChannel("vcandown", true), ErrorCode::NotOpen, m1);  // up test first
    // Down and without the CAN FD frame size: the up test still comes first.
    expectOpenFails(*makeChannel("vcandown16", true), ErrorCode::NotOpen,
                    "vcandown16 is down. Switch it on in a terminal: `sudo ip link set vcandown16 up`");
    // vcan16 is up with the classic MTU: FD is refused as Unsupported with the mtu 72 hint, while
    // the same link opens fine for classic frames.
    expectOpenFails(*makeChannel("vcan16", true), ErrorCode::Unsupported,
                    "vcan16 is not CAN FD capable. Change it in a terminal: `sudo ip link set vcan16 down && sudo ip "
                    "link set vcan16 mtu 72 up`");
    EXPECT_TRUE(makeChannel("vcan16")->open().ok());
    // Neither link exists; vcan9 gets the message for a virtual CAN interface with the commands to
    // create it, nosuch0 the general one.
    expectOpenFails(*makeChannel("vcan9"), ErrorCode::NotFound,
                    "virtual CAN interface 'vcan9' does not exist. Create it in a terminal: `sudo modprobe vcan && "
                    "sudo ip link add dev vcan9 type vcan && sudo ip link set vcan9 mtu 72 up`");
    expectOpenFails(*makeChannel("nosuch0"), ErrorCode::NotFound,
                    "CAN interface 'nosuch0' not found: is the adapter connected? `ip -br link` lists the interfaces");

    // Bit timing and listen-only on a virtual link: open still succeeds, and the timing is only
    // reported once in the log.
    ChannelConfig timed;
    timed.interfaceName = "vcan0";
    timed.nominal = BitTiming{500000, 875};
    timed.listenOnly = true;
    auto ignored = makeChannel(timed);
    ASSERT_TRUE(ignored->open().ok());
    EXPECT_EQ(logLines().count("vcan0: virtual interface, bit timing ignored"), 1u);
}

// Two channels on one link, one with FD frames and one without; the peer writes an FD frame then a
// classic one, so the FD channel must count 2 and the classic one 1.
TEST_F(Kernel, FdFramesOnlyWhenAsked) {
    RecordingSink classicSink;
    RecordingSink fdSink;
    auto classicChannel = makeChannel("vcan0");
    auto fdChannel = makeChannel("vcan0", true);
    classicChannel->setSink(&classicSink);
    fdChannel->setSink(&fdSink);
    ASSERT_TRUE(classicChannel->open().ok());
    ASSERT_TRUE(fdChannel->open().ok());

    Peer peer{"vcan0"};
    struct canfd_frame fd{};
    fd.can_id = 0x7FF;
    fd.len = 64;
    fd.flags = CANFD_BRS;
    ASSERT_TRUE(peer.write(fd));
    ASSERT_TRUE(peer.write(classic(0x100, {1})));
    ASSERT_TRUE(waitUntil([&] { return fdChannel->stats().framesReceived == 2; }));
    ASSERT_TRUE(waitUntil([&] { return classicChannel->stats().framesReceived == 1; }));
    // Both channels are closed before the sinks are read, so no receive thread is still appending.
    fdChannel->close();
    classicChannel->close();
    ASSERT_EQ(classicSink.frames.size(), 1u);  // a socket without FD frames never sees one
    EXPECT_EQ(classicSink.frames[0].id, 0x100u);
    ASSERT_EQ(fdSink.frames.size(), 2u);
    // Fd comes from the frame arriving as an FD frame, Brs from the flag the peer set; len 64 is
    // the FD maximum.
    EXPECT_EQ(fdSink.frames[0].flags, FrameFlags::Fd | FrameFlags::Brs);
    EXPECT_EQ(fdSink.frames[0].len, 64);
}

// --- send and receive ---

TEST_F(Kernel, SentFramesArriveByteExact) {
    // FD enabled, so the channel can send the two FD cases below.
    auto channel = makeChannel("vcan0", true);
    ASSERT_TRUE(channel->open().ok());
    Peer peer{"vcan0"};  // after open, so that the receive thread is not pinned with the peer
    // text is parsed by parseFrame; size is the byte count the peer must read (16 classic, 72 FD);
    // the rest is the kernel frame it must see.
    struct Case {
        const char* text;
        std::size_t size;
        canid_t canId;
        std::uint8_t len;
        std::uint8_t flags;
        std::vector<std::uint8_t> data;
    };
    // The RTR case carries len 3 and no data bytes; the last case is padded from 9 to 12, and want
    // holds zeros in the padding.
    const Case cases[] = {
        {"123#1122", 16, 0x123, 2, 0, {0x11, 0x22}},
        {"12345678#DEADBEEF", 16, 0x12345678 | CAN_EFF_FLAG, 4, 0, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"123#R3", 16, 0x123 | CAN_RTR_FLAG, 3, 0, {}},
        {"123##3112233445566778899AABBCC", 72, 0x123, 12, CANFD_BRS | CANFD_ESI,
         {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC}},
        {"1F334455##1010203040506070809", 72, 0x1F334455 | CAN_EFF_FLAG, 12, CANFD_BRS,  // padded 9 → 12
         {1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    // Each case is sent and read before the next, so every read pairs with its own send.
    for (const Case& c : cases) {
        auto sent = channel->send(parseFrame(c.text).value());
        ASSERT_TRUE(sent.ok()) << c.text << ": " << errorText(sent.error());
        struct canfd_frame got;
        // Filled with 0xEE so a byte the read leaves unwritten cannot equal want's zero by chance.
        std::memset(&got, 0xEE, sizeof got);
        ASSERT_EQ(peer.read(got), static_cast<ssize_t>(c.size)) << c.text;
        struct canfd_frame want{};
        want.can_id = c.canId;
        want.len = c.len;
        want.flags = c.flags;
        std::copy(c.data.begin(), c.data.end(), want.data);
        // Newer kernels mark received FD frames with CANFD_FDF; that bit is theirs, not ours.
        got.flags &= static_cast<std::uint8_t>(~0x04);
        // Comparing c.size bytes covers id, len, flags, reserved bytes and all data, so the
        // padding zeros of the 9 → 12 case are checked too.
        EXPECT_EQ(std::memcmp(&got, &want, c.size), 0) << c.text;
    }
    // One count per successful send, five here.
    EXPECT_EQ(channel->stats().framesSent, std::size(cases));
}

TEST_F(Kernel, ReceivedFramesInOrderOnTheSteadyClock) {
    RecordingSink sink;
    auto channel = makeChannel("vcan0", true);
    channel->setSink(&sink);
    ASSERT_TRUE(channel->open().ok());
    Peer peer{"vcan0"};
    // Lower bound for the frame timestamps, taken before the first write.
    const std::int64_t before = nowNs();
    ASSERT_TRUE(peer.write(classic(0x123, {0x11, 0x22})));
    ASSERT_TRUE(peer.write(classic(0x12345678 | CAN_EFF_FLAG, {1})));
    ASSERT_TRUE(peer.write(classic(0x321 | CAN_RTR_FLAG, {})));
    struct canfd_frame fd{};
    fd.can_id = 0x55;
    fd.len = 12;
    fd.flags = CANFD_BRS | CANFD_ESI;
    // Data bytes 0xA0 to 0xAB, a value per position, so a shifted byte would show in the formatted
    // text.
    for (int i = 0; i < 12; ++i) fd.data[i] = static_cast<std::uint8_t>(0xA0 + i);
    ASSERT_TRUE(peer.write(fd));
    ASSERT_TRUE(waitUntil([&] { return channel->stats().framesReceived == 4; }));
    const std::int64_t after = nowNs();
    channel->close();

    const auto& f = sink.frames;
    ASSERT_EQ(f.size(), 4u);
    // The formatted frames must come in write order; the peer's pinning keeps the kernel's
    // loopback from reordering them.
    EXPECT_EQ(formatFrame(f[0]), "123#1122");
    EXPECT_EQ(formatFrame(f[1]), "12345678#01");
    EXPECT_EQ(formatFrame(f[2]), "321#R");
    // The digit after ## holds the FD flags, 3 for the BRS and ESI set on the written frame,
    // followed by the twelve data bytes.
    EXPECT_EQ(formatFrame(f[3]), "055##3A0A1A2A3A4A5A6A7A8A9AAAB");
    for (std::size_t i = 0; i < f.size(); ++i) {
        // Each stamp lies within 2 ms of the window around the writes, stamps never go backwards,
        // and a virtual link gives no hardware stamp.
        EXPECT_GE(f[i].timestampNs, before - 2'000'000) << i;
        EXPECT_LE(f[i].timestampNs, after + 2'000'000) << i;
        if (i > 0) {
            EXPECT_GE(f[i].timestampNs, f[i - 1].timestampNs) << i;
        }
        EXPECT_EQ(f[i].hwTimestampNs, 0) << i;
    }
    // Only data frames were written, so no bus event may appear.
    EXPECT_TRUE(sink.events.empty());
}

// Frame times are the kernel's receive times, not the times of decoding: frames
// written while the sink holds the receive thread are decoded long after they
// were written, and still carry the time they were written.
TEST_F(Kernel, FramesQueuedBehindAStalledSinkKeepTheirKernelTimes) {
    // 400 ms, long enough that decoding-time stamps would clearly fall outside the bound checked
    // below.
    constexpr std::int64_t kStallNs = 400'000'000;
    // Records when each batch reached the sink, wakes the test, then holds the receive thread
    // inside onFrames until released; frame times are recorded only after the release.
    struct StallingSink final : IFrameSink {
        void onFrames(const CanFrame* frames, std::size_t count) override {
            std::unique_lock lock{mutex};
            batchStartNs.push_back(nowNs());
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            for (std::size_t i = 0; i < count; ++i) frameTimes.push_back(frames[i].timestampNs);
        }
        void onEvent(const BusEvent&) override {}
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        std::vector<std::int64_t> batchStartNs;
        std::vector<std::int64_t> frameTimes;
    } sink;
    auto channel = makeChannel("vcan0");
    channel->setSink(&sink);
    ASSERT_TRUE(channel->open().ok());
    Peer peer{"vcan0"};
    // This first frame starts the first batch, which then blocks the receive thread.
    ASSERT_TRUE(peer.write(classic(0x1, {})));
    {
        std::unique_lock lock{sink.mutex};
        // Once the first batch has started, the receive thread is held, so the frames written next
        // wait in the socket.
        ASSERT_TRUE(sink.changed.wait_for(lock, std::chrono::seconds{10}, [&] { return !sink.batchStartNs.empty(); }));
    }
    const std::int64_t writtenFrom = nowNs();
    // Three frames written while the receive thread is held; writtenFrom and writtenTo bracket
    // their kernel times.
    for (canid_t id = 0x2; id <= 0x4; ++id) ASSERT_TRUE(peer.write(classic(id, {})));
    const std::int64_t writtenTo = nowNs();
    std::this_thread::sleep_for(std::chrono::nanoseconds{kStallNs});
    {
        std::lock_guard lock{sink.mutex};
        sink.released = true;
    }
    sink.changed.notify_all();
    // Waiting for all four counts makes sure the queued frames were decoded before the checks.
    ASSERT_TRUE(waitUntil([&] { return channel->stats().framesReceived == 4; }));
    channel->close();

    ASSERT_EQ(sink.frameTimes.size(), 4u);
    // At least two batches: the first with frame 1, then the queued frames in one or more.
    ASSERT_GE(sink.batchStartNs.size(), 2u);
    // The second batch starts at least the stall after the writes, which proves the queued frames
    // were decoded late.
    EXPECT_GE(sink.batchStartNs[1] - writtenTo, kStallNs) << "the queued frames were decoded late";
    for (std::size_t i = 1; i < 4; ++i) {
        // A decoding-time stamp would lie at least the stall after the writes.
        EXPECT_GE(sink.frameTimes[i], writtenFrom - 2'000'000) << i;
        // Upper bound is a quarter of the stall after the writes, 100 ms here, well below the 400
        // ms a decoding-time stamp would show.
        EXPECT_LE(sink.frameTimes[i], writtenTo + kStallNs / 4) << i << ": " << (sink.frameTimes[i] - writtenTo) / 1000
                                                                 << " us after the writes";
    }
}

TEST_F(Kernel, ErrorFramesGiveCountersStatesAndEventsInOrder) {
    RecordingSink sink;
    auto channel = makeChannel("vcan0");
    channel->setSink(&sink);
    ASSERT_TRUE(channel->open().ok());
    Peer peer{"vcan0"};
    // An error frame with id flag and classes as the kernel builds one: 8 data bytes, with the
    // controller status (CAN_ERR_CRTL_* bits) in data[1].
    auto error = [](canid_t classes, std::uint8_t status) {
        return classic(CAN_ERR_FLAG | classes, {0, status, 0, 0, 0, 0, 0, 0});
    };
    // Eight error frames, then one data frame; since the peer's frames arrive in order, seeing the
    // data frame counted means every error frame before it has been handled.
    for (const auto& frame : {error(CAN_ERR_BUSOFF, 0), error(CAN_ERR_BUSOFF, 0), error(CAN_ERR_RESTARTED, 0),
                              error(CAN_ERR_CRTL, CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_RX_OVERFLOW),
                              error(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_WARNING), error(CAN_ERR_CRTL, CAN_ERR_CRTL_ACTIVE),
                              error(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_OVERFLOW), error(CAN_ERR_ACK, 0)})
        ASSERT_TRUE(peer.write(frame));
    ASSERT_TRUE(peer.write(classic(0x1, {})));
    ASSERT_TRUE(waitUntil([&] { return channel->stats().framesReceived == 1; }));
    channel->close();

    using K = BusEventKind;
    using S = BusState;
    // A state change comes before the error frame event that caused it; each CRTL frame with an RX
    // or TX overflow bit adds an RxOverflow of 1; RESTARTED returns to ErrorActive, and the second
    // BUSOFF changes nothing.
    const std::vector<std::tuple<K, S, std::uint32_t>> expected{
        {K::StateChanged, S::BusOff, 0},       {K::ErrorFrame, S::BusOff, CAN_ERR_BUSOFF},
        {K::ErrorFrame, S::BusOff, CAN_ERR_BUSOFF},  // already bus-off: no change
        {K::StateChanged, S::ErrorActive, 0},  {K::ErrorFrame, S::ErrorActive, CAN_ERR_RESTARTED},
        {K::StateChanged, S::ErrorPassive, 0}, {K::RxOverflow, S::ErrorPassive, 1},
        {K::ErrorFrame, S::ErrorPassive, CAN_ERR_CRTL},
        {K::StateChanged, S::ErrorWarning, 0}, {K::ErrorFrame, S::ErrorWarning, CAN_ERR_CRTL},
        {K::StateChanged, S::ErrorActive, 0},  {K::ErrorFrame, S::ErrorActive, CAN_ERR_CRTL},
        {K::RxOverflow, S::ErrorActive, 1},    {K::ErrorFrame, S::ErrorActive, CAN_ERR_CRTL},
        {K::ErrorFrame, S::ErrorActive, CAN_ERR_ACK},
    };
    std::vector<std::tuple<K, S, std::uint32_t>> actual;
    for (const BusEvent& e : sink.events) actual.emplace_back(e.kind, e.state, e.value);
    EXPECT_EQ(actual, expected);
    const ChannelStats s = channel->stats();
    // errorFrames counts all eight, busOffCount both BUSOFF frames even without a state change,
    // framesDropped the two overflow bits, and framesReceived only the data frame.
    EXPECT_EQ(s.errorFrames, 8u);
    EXPECT_EQ(s.busOffCount, 2u);
    EXPECT_EQ(s.framesDropped, 2u);
    EXPECT_EQ(s.framesReceived, 1u);
    EXPECT_EQ(channel->busState(), BusState::ErrorActive);
}

TEST_F(Kernel, CloseWhileFramesFlowIsPromptAndFinal) {
    // Shared between the test thread and the receive thread that calls the sink, hence atomics.
    std::atomic<bool> closed{false};
    std::atomic<bool> late{false};
    std::atomic<std::size_t> delivered{0};
    struct Sink final : IFrameSink {
        Sink(std::atomic<bool>& closed, std::atomic<bool>& late, std::atomic<std::size_t>& delivered)
            : closed(closed), late(late), delivered(delivered) {}
        // closed is set right after close returns, so any callback seen with closed set means
        // close returned while callbacks could still run.
        void onFrames(const CanFrame*, std::size_t count) override {
            if (closed) late = true;
            delivered += count;
        }
        void onEvent(const BusEvent&) override {
            if (closed) late = true;
        }
        std::atomic<bool>& closed;
        std::atomic<bool>& late;
        std::atomic<std::size_t>& delivered;
    } sink{closed, late, delivered};
    auto channel = makeChannel("vcan0");
    channel->setSink(&sink);
    ASSERT_TRUE(channel->open().ok());
    std::atomic<bool> stop{false};
    // The writer thread owns its Peer, so the pinning applies to it and not to the test thread; it
    // writes the same frame until stopped, ignoring failures.
    std::thread writer{[&] {
        Peer peer{"vcan0"};
        const auto frame = classic(0x42, {1, 2, 3});
        while (!stop) (void)peer.write(frame);
    }};
    // More than 100 frames delivered, so close happens while frames are flowing.
    ASSERT_TRUE(waitUntil([&] { return delivered.load() > 100; }));
    const auto start = Clock::now();
    channel->close();
    closed = true;
    // close must return within 500 ms under load.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds{500});
    // The writer goes on for 50 ms after close; a callback in that time would set late.
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    stop = true;
    writer.join();
    EXPECT_FALSE(late.load());
}

TEST_F(Kernel, LinkDownWhileOpenReportsOncePerRunAndGoesOn) {
    RecordingSink sink;
    auto channel = makeChannel("vcanlink");
    channel->setSink(&sink);
    ASSERT_TRUE(channel->open().ok());
    // Counts from eventsCopy, since the receive thread may add events while the count runs.
    auto linkErrors = [&] {
        std::size_t n = 0;
        for (const BusEvent& e : sink.eventsCopy()) n += e.kind == BusEventKind::LinkError;
        return n;
    };
    // Two runs: each link-down must give exactly one LinkError and one log line, still one after
    // 250 ms more down, and after the link comes back the channel receives again.
    for (std::size_t run = 1; run <= 2; ++run) {
        ASSERT_EQ(shell("ip link set vcanlink down"), 0);
        ASSERT_TRUE(waitUntil([&] { return linkErrors() == run; }));
        std::this_thread::sleep_for(std::chrono::milliseconds{250});
        EXPECT_EQ(linkErrors(), run);
        EXPECT_EQ(logLines().count("vcanlink: receive failed: Network is down"), run);
        ASSERT_EQ(shell("ip link set vcanlink up"), 0);
        Peer peer{"vcanlink"};  // a fresh one: the old one holds its own ENETDOWN
        // A distinct id per run, 0x11 then 0x12; the count run shows this run's frame arrived.
        ASSERT_TRUE(peer.write(classic(0x10 + static_cast<canid_t>(run), {})));
        ASSERT_TRUE(waitUntil([&] { return channel->stats().framesReceived == run; }));
    }
    const auto events = sink.eventsCopy();
    // The LinkError's value is the errno of the failed receive.
    EXPECT_EQ(events[0].value, static_cast<std::uint32_t>(ENETDOWN));
    // The link errors never close the channel.
    EXPECT_TRUE(channel->isOpen());
}

// --- CAN controllers: an slcan link on a pseudo-terminal ---

TEST_F(Kernel, SlcanLinkDecisions) {
    const std::string name = "slc0";
    // Reads the link as the kernel reports it through netlink.
    auto query = [&] { return queryLink(name).value(); };
    ASSERT_EQ(query().kind, "can");
    ASSERT_FALSE(query().up);

    // A down controller without a configured bitrate cannot be brought up, so open is refused with
    // both ways out.
    expectOpenFails(*makeChannel(name), ErrorCode::NotOpen,
                    "slc0 is down and no bitrate is configured: set the bitrate in the settings, or switch it on in "
                    "a terminal: `sudo ip link set slc0 up type can bitrate 500000`");

    ChannelConfig config;
    config.interfaceName = name;
    config.nominal = BitTiming{500000, 0};
    {  // down: configure and up without the link-down step
        auto channel = makeChannel(config);
        auto opened = channel->open();
        ASSERT_TRUE(opened.ok()) << errorText(opened.error());
        // The bitrate is set and logged once; the link is up at 500000 afterwards.
        EXPECT_EQ(logLines().count("slc0: setting bitrate 500000 bit/s"), 1u);
        const LinkInfo info = query();
        EXPECT_TRUE(info.up);
        EXPECT_EQ(info.nominal->bitrate, 500000u);
        // On a controller the channel's state is the one the link reports.
        EXPECT_EQ(channel->busState(), info.state);
    }
    // Cleared so the next open's check sees only its own lines.
    logLines().clear();
    {  // already matching: no change, no line
        // The link already has this timing, so open changes nothing and logs nothing.
        auto channel = makeChannel(config);
        ASSERT_TRUE(channel->open().ok());
        EXPECT_TRUE(logLines().lines().empty());
        EXPECT_EQ(channel->busState(), BusState::ErrorActive);
    }
    struct Change {
        BitTiming nominal;
        bool listenOnly;
        const char* line;
    };
    // The first change sets a new bitrate; the second and third keep 250000 but turn listen-only
    // on, then change the sample point, and each still reconfigures and logs a line that names
    // only the bitrate.
    for (const Change& change : {Change{{250000, 0}, false, "slc0: setting bitrate 250000 bit/s"},
                                 Change{{250000, 0}, true, "slc0: setting bitrate 250000 bit/s"},
                                 Change{{250000, 800}, true, "slc0: setting bitrate 250000 bit/s"}}) {
        logLines().clear();
        config.nominal = change.nominal;
        config.listenOnly = change.listenOnly;
        auto channel = makeChannel(config);
        auto opened = channel->open();
        ASSERT_TRUE(opened.ok()) << errorText(opened.error());
        EXPECT_EQ(logLines().count(change.line), 1u) << change.nominal.bitrate << " " << change.listenOnly;
        const LinkInfo info = query();
        EXPECT_TRUE(info.up);
        EXPECT_EQ(info.nominal->bitrate, change.nominal.bitrate);
        // The link's control mode must carry listen-only exactly when asked.
        EXPECT_EQ((info.ctrlMode & kCtrlModeListenOnly) != 0, change.listenOnly);
    }

    // No timing, asking for FD, on a link not in FD mode: refused as Unsupported, since without
    // timing the link is not reconfigured.
    ChannelConfig noTiming;
    noTiming.interfaceName = name;
    noTiming.fd = true;
    expectOpenFails(*makeChannel(noTiming), ErrorCode::Unsupported, "slc0 is not in CAN FD mode");
    noTiming.fd = false;
    noTiming.listenOnly = false;  // path without a bitrate: listen-only neither applied nor tested
    EXPECT_TRUE(makeChannel(noTiming)->open().ok());
    // Listen-only is still set from the last change: an open without a bitrate leaves the link as
    // it is.
    EXPECT_NE(query().ctrlMode & kCtrlModeListenOnly, 0u);
}

// Run as nobody (see channel_kernel_test.sh); the link is left up at 250000 bit/s.
TEST(Unprivileged, LinkChangeRefusedWithThePermissionSentence) {
    // As root the change would be allowed, so the refusal cannot be seen.
    if (::geteuid() == 0) GTEST_SKIP() << "runs without CAP_NET_ADMIN only";
    const LinkInfo before = queryLink("slc0").value();
    ASSERT_TRUE(before.up);
    ChannelConfig config;
    config.interfaceName = "slc0";
    // 100000 if the link is at 125000, otherwise 125000, so the requested bitrate always differs
    // and open must attempt a change.
    config.nominal = BitTiming{before.nominal->bitrate == 125000 ? 100000u : 125000u, 0};
    auto opened = makeChannel(config)->open();
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code, ErrorCode::PermissionDenied);
    const std::string& message = opened.error().message;
    // The message names the first refused step, setting the link down, and ends with the
    // permission sentence.
    EXPECT_EQ(message.rfind("set slc0 down: ", 0), 0u) << message;
    const std::string sentence = permissionSentence();
    ASSERT_GE(message.size(), sentence.size());
    EXPECT_EQ(message.substr(message.size() - sentence.size()), sentence);
    // After the refusal the link is still up at its old bitrate.
    const LinkInfo after = queryLink("slc0").value();
    EXPECT_TRUE(after.up);
    EXPECT_EQ(after.nominal->bitrate, before.nominal->bitrate);
}

// Without CAP_NET_ADMIN the receive buffer is the ordinary one, small enough to
// overflow quickly behind a stalled sink.
TEST(Unprivileged, DropsBehindAStalledSinkAreAccountedExactly) {
    if (::geteuid() == 0) GTEST_SKIP() << "runs without CAP_NET_ADMIN only";
    // Every batch waits until go is set; sequence collects each frame's counter, and overflowed
    // sums the values of RxOverflow events.
    struct StallingSink final : IFrameSink {
        void onFrames(const CanFrame* frames, std::size_t count) override {
            std::unique_lock lock{mutex};
            released.wait(lock, [&] { return go; });
            // The counter is little-endian in the first two data bytes, so 0 to 2999 fit.
            for (std::size_t i = 0; i < count; ++i) sequence.push_back(frames[i].data[0] | frames[i].data[1] << 8);
        }
        void onEvent(const BusEvent& event) override {
            std::lock_guard lock{mutex};
            if (event.kind == BusEventKind::RxOverflow) overflowed += event.value;
        }
        std::mutex mutex;
        std::condition_variable released;
        bool go = false;
        std::vector<int> sequence;
        std::uint64_t overflowed = 0;
    } sink;
    auto channel = makeChannel("vcanflood");
    channel->setSink(&sink);
    ASSERT_TRUE(channel->open().ok());
    Peer peer{"vcanflood"};
    int sent = 0;
    // 3000 frames written while the sink is stalled, more than the socket buffer holds, so some
    // must be dropped.
    for (; sent < 3000; ++sent)
        ASSERT_TRUE(peer.write(classic(0x7, {static_cast<std::uint8_t>(sent), static_cast<std::uint8_t>(sent >> 8)})));
    {
        std::lock_guard lock{sink.mutex};
        sink.go = true;
    }
    sink.released.notify_all();
    auto received = [&] { return channel->stats().framesReceived; };
    // All bits set, so the first check can never equal it.
    std::uint64_t last = ~0ull;
    // Drained when two readings about 50 ms apart are equal.
    ASSERT_TRUE(waitUntil([&] {  // the queue has drained when nothing more arrives
        const std::uint64_t now = received();
        const bool still = now == last;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
        return still;
    }));
    // The drop counter rides on the next message: one more frame carries the last drops.
    ASSERT_TRUE(peer.write(classic(0x7, {0xFF, 0xFF})));
    ++sent;
    // Received plus dropped must reach every frame written, 3001 with the extra one.
    ASSERT_TRUE(waitUntil([&] {
        const ChannelStats s = channel->stats();
        return s.framesReceived + s.framesDropped == static_cast<std::uint64_t>(sent);
    }));
    channel->close();
    const ChannelStats s = channel->stats();
    EXPECT_GT(s.framesDropped, 0u);
    // The overflow events must sum to the drop counter, and the counters must strictly increase:
    // drops leave gaps, never reordering or repeats.
    EXPECT_EQ(sink.overflowed, s.framesDropped);
    EXPECT_EQ(sink.sequence.size(), s.framesReceived);
    for (std::size_t i = 1; i < sink.sequence.size(); ++i) EXPECT_LT(sink.sequence[i - 1], sink.sequence[i]);
}

}  // namespace
}  // namespace ruvo::hal
