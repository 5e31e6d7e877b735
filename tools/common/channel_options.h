#pragma once

#include <cstdint>
#include <string>

#include "hal/channel_config.h"

namespace CLI {
class App;
class Option;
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

// Adds an unsigned 32-bit option read as decimal digits only: the parser alone would
// also take 0x7A120 as hexadecimal and 0125000 as octal. Leading zeros are decimal
// (010 is ten); any other text, a sign or an empty value included, is the parser's
// conversion error.
CLI::Option* addDecimalOption(CLI::App& app, const std::string& name, std::uint32_t& value, const std::string& help);

// Adds a floating-point option in the parser's own notation; an empty value is the
// parser's conversion error, never 0.
CLI::Option* addDoubleOption(CLI::App& app, const std::string& name, double& value, const std::string& help);

// Folds the raw bitrates and sample points into options.config. A bitrate of 0 leaves
// its timing unset, whatever sample point was given.
void applyBitTimingOptions(ChannelOptions& options);

}  // namespace ruvo
