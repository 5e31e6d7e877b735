#pragma once

#include <string>

#include "core/can_frame.h"
#include "core/result.h"
#include "hal/bus_state.h"
#include "hal/channel_stats.h"
#include "hal/frame_sink.h"

namespace ruvo::hal {

// One connection to one network interface. Order of use: setSink (optional), open,
// send/busState/stats..., close. Destroying an open channel closes it.
class ICanChannel {
public:
    virtual ~ICanChannel() = default;
    // Not owned; set before open, never while open. Null: count only.
    virtual void setSink(IFrameSink* sink) = 0;
    virtual Result<void> open() = 0;
    // Stops the receive thread and closes the descriptors; idempotent.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    virtual Result<void> send(const CanFrame& frame) = 0;
    virtual const std::string& name() const = 0;
    virtual BusState busState() const = 0;
    virtual ChannelStats stats() const = 0;
};

}  // namespace ruvo::hal
