#pragma once

#include <cstdint>

namespace ruvo::hal {

struct BitTiming {
    std::uint32_t bitrate = 0;      // bit/s
    std::uint16_t samplePoint = 0;  // tenths of a percent (875 = 87.5 %); 0 leaves it to the driver
    friend bool operator==(const BitTiming&, const BitTiming&) = default;
};

}  // namespace ruvo::hal
