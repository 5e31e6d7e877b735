#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hal/bit_timing.h"

namespace ruvo::hal {

// Everything a channel needs; openChannel copies it whole.
struct ChannelConfig {
    std::string interfaceName;          // e.g. can0 or vcan0
    bool fd = false;                    // CAN FD frames on the socket; the link must carry them
    std::optional<BitTiming> nominal;   // set on a CAN controller at open; ignored on virtual links
    std::optional<BitTiming> data;      // CAN FD data phase, only together with fd
    bool listenOnly = false;            // applied together with nominal
    std::uint64_t rxBatch = 64;         // most messages per receive call; 0 counts as 1
    std::int64_t sendTimeoutMs = 20;    // retry time while the transmit queue is full
};

}  // namespace ruvo::hal
