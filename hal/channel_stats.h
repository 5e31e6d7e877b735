#pragma once

#include <cstdint>

namespace ruvo::hal {

// Counters from the channel's creation on; never reset.
struct ChannelStats {
    std::uint64_t framesReceived = 0;  // data and remote frames
    std::uint64_t framesSent = 0;
    std::uint64_t framesDropped = 0;   // receive-queue drops plus controller overflows
    std::uint64_t errorFrames = 0;
    std::uint64_t busOffCount = 0;
    std::uint64_t sendErrors = 0;      // sends that failed at the write or timed out
};

}  // namespace ruvo::hal
