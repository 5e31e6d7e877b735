#pragma once

#include <cstdint>

#include "hal/bus_state.h"

namespace ruvo::hal {

enum class BusEventKind : std::uint8_t {
    StateChanged = 0,  // value 0
    RxOverflow = 1,    // value: frames lost
    ErrorFrame = 2,    // value: the error frame's can_id & 0x1FFFFFFF (error classes)
    LinkError = 3,     // value: errno of the failed receive call
};

struct BusEvent {
    BusEventKind kind = BusEventKind::StateChanged;
    std::int64_t timestampNs = 0;  // steady clock, the time base of CanFrame::timestampNs
    BusState state = BusState::Unknown;  // the channel's state, this event's change included
    std::uint32_t value = 0;
};

}  // namespace ruvo::hal
