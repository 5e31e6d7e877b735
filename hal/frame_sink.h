#pragma once

#include <cstddef>

#include "core/can_frame.h"
#include "hal/bus_event.h"

namespace ruvo::hal {

// Receiver of a channel's frames and events, called on its receive thread only,
// one call at a time. Arguments are lent for the call; copy what you keep.
// The events of a batch arrive before its frames. Never close the channel from here.
class IFrameSink {
public:
    virtual ~IFrameSink() = default;
    // count >= 1; data and remote frames only, in arrival order.
    virtual void onFrames(const CanFrame* frames, std::size_t count) = 0;
    virtual void onEvent(const BusEvent& event) = 0;
};

}  // namespace ruvo::hal
