/*
 * Tests PrintSink, which writes one stdout line for each frame or event. Each line holds the
 * seconds since a base time, the interface name, and then either the frame text or a "**"
 * description of the event. The first item handed to the sink sets the base, whether it is a frame
 * or an event (even an event of an unknown kind), and later items never move it. With the hardware
 * flag set, frames also show their absolute hardware time. Every onFrames and onEvent call flushes
 * stdout, even when it prints nothing.
 */
#include "tools/candump/print_sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/notation.h"

namespace ruvo {
namespace {

using hal::BusEvent;
using hal::BusEventKind;
using hal::BusState;

// Timestamps are in nanoseconds.
constexpr std::int64_t kSecond = 1000000000;

// The text must parse, since `.value()` is taken. Both timestamps are then overwritten.
CanFrame frameAt(const char* text, std::int64_t timestampNs, std::int64_t hwTimestampNs = 0) {
    CanFrame frame = parseFrame(text).value();
    frame.timestampNs = timestampNs;
    frame.hwTimestampNs = hwTimestampNs;
    return frame;
}

// Aggregate order: kind, time, state, value.
BusEvent eventAt(BusEventKind kind, std::int64_t timestampNs, std::uint32_t value = 0,
                 BusState state = BusState::Unknown) {
    return BusEvent{kind, timestampNs, state, value};
}

// Everything the sink prints while `body` runs.
template <typename Body>
std::string captured(Body body) {
    // Everything written to stdout until GetCapturedStdout is collected as a string.
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

// Casts past Stopped (6 and 255) show that any other value prints as "unknown".
TEST(BusStateName, NamesEveryStateAndUnknownForTheRest) {
    EXPECT_EQ(busStateName(BusState::Unknown), "unknown");
    EXPECT_EQ(busStateName(BusState::ErrorActive), "error-active");
    EXPECT_EQ(busStateName(BusState::ErrorWarning), "error-warning");
    EXPECT_EQ(busStateName(BusState::ErrorPassive), "error-passive");
    EXPECT_EQ(busStateName(BusState::BusOff), "bus-off");
    EXPECT_EQ(busStateName(BusState::Stopped), "stopped");
    EXPECT_EQ(busStateName(static_cast<BusState>(6)), "unknown");
    EXPECT_EQ(busStateName(static_cast<BusState>(255)), "unknown");
}

// The base is 7 s plus 123 ns, so the second frame, 1.5 s later, prints 1.500000, and the base
// carries over into the second batch. The FD frame has ten data bytes and prints twelve, padded
// with 00. The field widens for 60000 s instead of truncating.
TEST(PrintSink, FramesPrintTimeRelativeToTheFirstItem) {
    PrintSink sink{"can0", false};
    const std::int64_t base = 7 * kSecond + 123;  // the base is not a whole second
    const CanFrame batch1[] = {frameAt("123#1122", base), frameAt("12345678#DEADBEEF", base + 1500000000)};
    const CanFrame batch2[] = {frameAt("7FF##1" "00112233445566778899", base + 12 * kSecond + 345678000),
                               frameAt("001#R", base + 999999), frameAt("001#R8", base + 60000 * kSecond)};
    const std::string out = captured([&] {
        sink.onFrames(batch1, 2);
        sink.onFrames(batch2, 3);
    });
    EXPECT_EQ(out,
              "(      0.000000) can0  123#1122\n"
              "(      1.500000) can0  12345678#DEADBEEF\n"
              "(     12.345678) can0  7FF##1001122334455667788990000\n"
              "(      0.001000) can0  001#R\n"
              "(  60000.000000) can0  001#R8\n");
}

// The overflow event at 10 s sets the base. A frame 0.25 s earlier then prints -0.250000, and an
// event at 3 s prints -7.000000.
TEST(PrintSink, OlderItemsPrintNegativeTimesAndDoNotMoveTheBase) {
    PrintSink sink{"vcan0", false};
    const std::string out = captured([&] {
        sink.onEvent(eventAt(BusEventKind::RxOverflow, 10 * kSecond, 4));
        const CanFrame batch[] = {frameAt("123#", 10 * kSecond - 250000000), frameAt("124#", 11 * kSecond)};
        sink.onFrames(batch, 2);
        sink.onEvent(eventAt(BusEventKind::ErrorFrame, 3 * kSecond, 0x4));
    });
    EXPECT_EQ(out,
              "(      0.000000) vcan0  ** RX overflow: 4 frame(s) lost\n"
              "(     -0.250000) vcan0  123#\n"
              "(      1.000000) vcan0  124#\n"
              "(     -7.000000) vcan0  ** error frame, class 0x4\n");
}

// The hardware time is absolute, not relative to the base: 1234567890123456789 ns prints as
// 1234567890.123457, rounded to microseconds, and a zero hardware time prints 0.000000.
TEST(PrintSink, HardwareFieldShowsAbsoluteDeviceTime) {
    PrintSink sink{"can0", true};
    const std::string out = captured([&] {
        const CanFrame batch[] = {frameAt("123#1122", 5 * kSecond), frameAt("456#", 5 * kSecond + 2000, 1234567890123456789)};
        sink.onFrames(batch, 2);
        sink.onEvent(eventAt(BusEventKind::StateChanged, 6 * kSecond, 0, BusState::BusOff));
    });
    EXPECT_EQ(out,
              "(      0.000000) [hw       0.000000] can0  123#1122\n"
              "(      0.000002) [hw 1234567890.123457] can0  456#\n"
              // events never carry the hardware field
              "(      1.000000) can0  ** bus state: bus-off\n");
}

// Error classes print in uppercase hex with 0x, the overflow count prints in full up to
// 4294967295, and a link error prints strerror of its value.
TEST(PrintSink, EventLines) {
    PrintSink sink{"can1", false};
    const std::string out = captured([&] {
        sink.onEvent(eventAt(BusEventKind::StateChanged, 0, 0, BusState::ErrorWarning));
        sink.onEvent(eventAt(BusEventKind::StateChanged, 0, 0, BusState::ErrorPassive));
        sink.onEvent(eventAt(BusEventKind::StateChanged, 0, 0, BusState::Unknown));
        sink.onEvent(eventAt(BusEventKind::StateChanged, 0, 0, static_cast<BusState>(9)));
        sink.onEvent(eventAt(BusEventKind::RxOverflow, 0, 4294967295u));
        sink.onEvent(eventAt(BusEventKind::ErrorFrame, 0, 0x40));
        sink.onEvent(eventAt(BusEventKind::ErrorFrame, 0, 0x104));
        sink.onEvent(eventAt(BusEventKind::ErrorFrame, 0, 0x1FFFFFFF));
        sink.onEvent(eventAt(BusEventKind::LinkError, 0, ENETDOWN));
    });
    EXPECT_EQ(out, std::string{} +
                       "(      0.000000) can1  ** bus state: error-warning\n"
                       "(      0.000000) can1  ** bus state: error-passive\n"
                       "(      0.000000) can1  ** bus state: unknown\n"
                       "(      0.000000) can1  ** bus state: unknown\n"
                       "(      0.000000) can1  ** RX overflow: 4294967295 frame(s) lost\n"
                       "(      0.000000) can1  ** error frame, class 0x40\n"
                       "(      0.000000) can1  ** error frame, class 0x104\n"
                       "(      0.000000) can1  ** error frame, class 0x1FFFFFFF\n"
                       "(      0.000000) can1  ** link error: " + std::strerror(ENETDOWN) + "\n");
}

// The unknown kind at 100 s prints nothing but sets the base, so the frame at 102 s prints
// 2.000000.
TEST(PrintSink, UnknownEventKindPrintsNothingButSetsTheBase) {
    PrintSink sink{"can0", false};
    const std::string out = captured([&] {
        sink.onEvent(eventAt(static_cast<BusEventKind>(4), 100 * kSecond, 1));
        const CanFrame frame = frameAt("123#11", 102 * kSecond);
        sink.onFrames(&frame, 1);
        sink.onEvent(eventAt(static_cast<BusEventKind>(200), 200 * kSecond));
    });
    EXPECT_EQ(out, "(      2.000000) can0  123#11\n");
}

// Both times are near INT64_MIN; the 3 s difference is computed and printed without overflow.
TEST(PrintSink, TimesFarFromTheBaseDoNotOverflow) {
    PrintSink sink{"can0", false};
    const std::string out = captured([&] {
        const CanFrame batch[] = {frameAt("123#", std::numeric_limits<std::int64_t>::min()),
                                  frameAt("124#", std::numeric_limits<std::int64_t>::min() + 3 * kSecond)};
        sink.onFrames(batch, 2);
    });
    EXPECT_EQ(out, "(      0.000000) can0  123#\n(      3.000000) can0  124#\n");
}

// The dump is read live through pipes, so every call must hand its output to the
// file descriptor. An unflushed marker ("x", no newline, so no line buffering
// flushes it) shows whether the call flushed stdout.
class StdoutToFile {
public:
    // Flushing first sends any earlier buffered output to the real stdout. Then the descriptor is
    // saved and pointed at a temporary file.
    StdoutToFile() {
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = dup(STDOUT_FILENO);
        dup2(fileno(file_), STDOUT_FILENO);
    }
    // The final flush stays inside the file; then the saved descriptor is restored.
    ~StdoutToFile() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        std::fclose(file_);
    }
    // What reached the descriptor so far, without flushing anything.
    std::string written() const {
        std::string text(4096, '\0');
        // pread reads from offset 0 without moving the file offset, which the redirected stdout
        // shares with `file_`, so later writes still append. Only the first 4096 bytes are read.
        const ssize_t n = pread(fileno(file_), text.data(), text.size(), 0);
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return text;
    }

private:
    FILE* file_ = nullptr;
    int saved_ = -1;
};

TEST(PrintSink, FlushesEveryBatchAndEveryEventEvenWhenNothingIsPrinted) {
    PrintSink sink{"can0", false};
    const CanFrame frame = frameAt("123#11", 0);
    StdoutToFile out;
    std::string expected;
    // Each marker is printed unflushed before the call, so it can appear in the file, followed by
    // the line, only if the call flushed stdout.
    const auto step = [&](const char* marker, auto call, const char* line) {
        std::printf("%s", marker);
        call();
        expected += marker;
        expected += line;
        EXPECT_EQ(out.written(), expected) << marker;
    };
    // An empty batch with a null pointer still flushes.
    step("a", [&] { sink.onFrames(nullptr, 0); }, "");
    step("b", [&] { sink.onFrames(&frame, 1); }, "(      0.000000) can0  123#11\n");
    step("c", [&] { sink.onEvent(eventAt(BusEventKind::ErrorFrame, 0, 2)); }, "(      0.000000) can0  ** error frame, class 0x2\n");
    // An unknown event kind prints nothing but still flushes.
    step("d", [&] { sink.onEvent(eventAt(static_cast<BusEventKind>(7), 0)); }, "");
}

}  // namespace
}  // namespace ruvo
