#pragma once

#include <cstdint>

namespace ruvo::hal {

enum class BusState : std::uint8_t {
    Unknown = 0,
    ErrorActive = 1,
    ErrorWarning = 2,
    ErrorPassive = 3,
    BusOff = 4,
    Stopped = 5,  // controller stopped or sleeping
};

}  // namespace ruvo::hal
