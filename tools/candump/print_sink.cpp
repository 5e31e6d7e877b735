/*
 * Formats each received frame and bus event as one line on stdout: seconds since the first item
 * with six decimals, the interface name, then either formatFrame's text or a line starting with
 * "**" for an event. Frames and events share one time base, kept in firstTimestampNs by
 * relativeSeconds, so whichever arrives first becomes zero. Output is flushed after each batch or
 * event, so lines show up at once even when stdout is a pipe.
 */
#include "tools/candump/print_sink.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "core/notation.h"

namespace ruvo {

std::string_view busStateName(hal::BusState state) noexcept {
    switch (state) {
    case hal::BusState::ErrorActive: return "error-active";
    case hal::BusState::ErrorWarning: return "error-warning";
    case hal::BusState::ErrorPassive: return "error-passive";
    case hal::BusState::BusOff: return "bus-off";
    case hal::BusState::Stopped: return "stopped";
    case hal::BusState::Unknown: break;
    }
    return "unknown";
}

PrintSink::PrintSink(std::string interfaceName, bool showHw)
    : interfaceName(std::move(interfaceName)), showHw(showHw) {}

// Example: a first item at 5000000000 ns sets the base; a later one at 6500000000 ns gives a delta
// of 1500000000, printed as 1.500000. An item older than the base prints as negative.
double PrintSink::relativeSeconds(std::int64_t timestampNs) {
    if (!firstTimestampNs) firstTimestampNs = timestampNs;
    // Wrapping subtraction: an item far from the base must not overflow.
    const auto delta = static_cast<std::int64_t>(static_cast<std::uint64_t>(timestampNs) -
                                                 static_cast<std::uint64_t>(*firstTimestampNs));
    return static_cast<double>(delta) / 1000000000.0;
}

void PrintSink::onFrames(const CanFrame* frames, std::size_t count) {
    const char* name = interfaceName.c_str();
    for (std::size_t i = 0; i < count; ++i) {
        const CanFrame& frame = frames[i];
        const double seconds = relativeSeconds(frame.timestampNs);
        const std::string text = formatFrame(frame);
        // The hardware timestamp is printed absolute, not relative to any base: 2500000000 ns
        // prints as 2.500000.
        if (showHw)
            std::printf("(%14.6f) [hw %14.6f] %s  %s\n", seconds, static_cast<double>(frame.hwTimestampNs) * 1e-9, name,
                        text.c_str());
        else
            std::printf("(%14.6f) %s  %s\n", seconds, name, text.c_str());
    }
    // Flushed once per batch, not once per frame.
    std::fflush(stdout);
}

void PrintSink::onEvent(const hal::BusEvent& event) {
    const double seconds = relativeSeconds(event.timestampNs);
    const char* name = interfaceName.c_str();
    switch (event.kind) {
    case hal::BusEventKind::StateChanged:
        std::printf("(%14.6f) %s  ** bus state: %s\n", seconds, name, busStateName(event.state).data());
        break;
    // event.value means something different for each kind: frames lost here, the error class for
    // ErrorFrame, and an errno for LinkError.
    case hal::BusEventKind::RxOverflow:
        std::printf("(%14.6f) %s  ** RX overflow: %u frame(s) lost\n", seconds, name, event.value);
        break;
    case hal::BusEventKind::ErrorFrame:
        std::printf("(%14.6f) %s  ** error frame, class 0x%X\n", seconds, name, event.value);
        break;
    case hal::BusEventKind::LinkError:
        std::printf("(%14.6f) %s  ** link error: %s\n", seconds, name, std::strerror(static_cast<int>(event.value)));
        break;
    }
    std::fflush(stdout);
}

}  // namespace ruvo
