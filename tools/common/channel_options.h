#pragma once

#include <cstdint>

#include "hal/channel_config.h"

namespace CLI {
class App;
}

namespace ruvo {

// The CAN channel options both programs share: the configuration handed to
// openChannel, plus the raw timing values that applyBitTimingOptions folds into it.
struct ChannelOptions {
    hal::ChannelConfig config;
    std::uint32_t bitrate = 0;       // bit/s; 0 = not given
    double samplePoint = 0.0;        // fraction of the bit time
    std::uint32_t dataBitrate = 0;   // bit/s; 0 = not given
    double dataSamplePoint = 0.0;    // fraction of the bit time
};

// Registers the positional interface and the six timing and mode options, bound to
// `options`; the parser keeps references, so `options` must outlive the parse.
void addChannelOptions(ChannelOptions& options, CLI::App& app);

// Folds the raw bitrates and sample points into options.config. A bitrate of 0 leaves
// its timing unset, whatever sample point was given.
void applyBitTimingOptions(ChannelOptions& options);

}  // namespace ruvo
