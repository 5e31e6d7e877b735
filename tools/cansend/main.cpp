// ruvo-cansend: sends frames in cansend notation on a SocketCAN interface.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/notation.h"
#include "core/result.h"
#include "hal/socketcan_adapter.h"
#include "tools/common/channel_options.h"

namespace {

using namespace ruvo;

constexpr std::int64_t kNsPerSecond = 1000000000;

std::int64_t steadyNowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * kNsPerSecond + now.tv_nsec;
}

// The pacing step in nanoseconds, truncated; 0 (no pacing) for intervals that are
// not positive or not a number, saturated for ones too long to count.
std::int64_t pacingStepNs(double intervalMs) {
    if (!(intervalMs > 0.0)) return 0;
    const double ns = intervalMs * 1000000.0;
    if (ns >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(ns);
}

// Sleeps until the absolute deadline on the steady clock; no sleep when it has passed.
void sleepUntil(std::int64_t deadlineNs) {
    const std::int64_t remainingNs = deadlineNs - steadyNowNs();
    if (remainingNs <= 0) return;
    timespec wait{static_cast<time_t>(remainingNs / kNsPerSecond), static_cast<long>(remainingNs % kNsPerSecond)};
    while (nanosleep(&wait, &wait) == -1 && errno == EINTR) {
    }
}

Result<std::vector<CanFrame>> parseFrames(const std::vector<std::string>& texts) {
    std::vector<CanFrame> frames;
    frames.reserve(texts.size());
    for (const std::string& text : texts) frames.push_back(RUVO_TRY(parseFrame(text)));
    return frames;
}

// The channel is handed out through `channel` so that it outlives the error line
// main prints: it is closed by its destructor only after that.
Result<void> run(ChannelOptions& options, const std::vector<std::string>& frameTexts, std::uint32_t count,
                 double intervalMs, std::unique_ptr<hal::ICanChannel>& channel) {
    // Every text is checked before the interface is touched.
    const std::vector<CanFrame> parsedFrames = RUVO_TRY(parseFrames(frameTexts));

    hal::SocketCanAdapter adapter;
    applyBitTimingOptions(options);
    channel = RUVO_TRY(adapter.openChannel(options.config));
    RUVO_TRY(channel->open());

    // An absolute grid: the wait after the k-th frame ends at start + k steps, so
    // late wake-ups and slow sends are made up and the rate does not drift.
    const std::int64_t stepNs = pacingStepNs(intervalMs);
    std::int64_t deadlineNs = steadyNowNs();
    std::uint32_t passes = 0;
    do {
        for (const CanFrame& frame : parsedFrames) {
            RUVO_TRY(channel->send(frame));
            if (intervalMs > 0.0) {
                deadlineNs = stepNs > std::numeric_limits<std::int64_t>::max() - deadlineNs
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : deadlineNs + stepNs;
                sleepUntil(deadlineNs);
            }
        }
        ++passes;
    } while (count - 1u >= passes);  // count 0 wraps to the largest count: endless

    channel->close();
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"ruvo-cansend - send CAN frames on a SocketCAN interface"};
    ChannelOptions options;
    addChannelOptions(options, app);
    std::vector<std::string> frameTexts;
    std::uint32_t count = 1;
    double intervalMs = 0.0;
    app.add_option("frames", frameTexts, "Frames in cansend notation: 123#1122, 12345678#11, 123##1AABB, 123#R")
        ->required();
    addDecimalOption(app, "-n,--count", count, "Number of repetitions (0 = endless)");
    addDoubleOption(app, "-i,--interval", intervalMs, "Interval between frames in ms");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    std::unique_ptr<hal::ICanChannel> channel;
    if (auto result = run(options, frameTexts, count, intervalMs, channel); !result.ok()) {
        std::fprintf(stderr, "error: %s\n", errorText(result.error()).c_str());
        return 1;
    }
    return 0;
}
