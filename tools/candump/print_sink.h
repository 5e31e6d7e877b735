#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hal/bus_state.h"
#include "hal/frame_sink.h"

namespace ruvo {

// "error-active" ... "stopped"; "unknown" for Unknown and any value out of range.
std::string_view busStateName(hal::BusState state) noexcept;

// Prints frames and bus events on stdout, one line each, timed relative to the
// first item that reached it. Called from the receive thread only, so no lock.
class PrintSink final : public hal::IFrameSink {
public:
    PrintSink(std::string interfaceName, bool showHw);

    void onFrames(const CanFrame* frames, std::size_t count) override;
    void onEvent(const hal::BusEvent& event) override;

private:
    // Seconds since the first item; the first item sets the base for good.
    double relativeSeconds(std::int64_t timestampNs);

    std::string interfaceName;
    bool showHw = false;
    std::optional<std::int64_t> firstTimestampNs;
};

}  // namespace ruvo
