#include "tools/common/channel_options.h"

#include <CLI/CLI.hpp>

namespace ruvo {

void addChannelOptions(ChannelOptions& options, CLI::App& app) {
    app.add_option("interface", options.config.interfaceName, "SocketCAN interface, e.g. can0 or vcan0")->required();
    app.add_option("-b,--bitrate", options.bitrate, "Set nominal bitrate in bit/s (needs CAP_NET_ADMIN)");
    app.add_option("--sample-point", options.samplePoint, "Nominal sample point, e.g. 0.875")->check(CLI::Range(0.0, 1.0));
    app.add_flag("--fd", options.config.fd, "Enable CAN FD");
    app.add_option("-d,--data-bitrate", options.dataBitrate, "Set CAN FD data bitrate in bit/s");
    app.add_option("--data-sample-point", options.dataSamplePoint, "Data sample point, e.g. 0.75")
        ->check(CLI::Range(0.0, 1.0));
    app.add_flag("--listen-only", options.config.listenOnly, "Listen-only mode (no ACK, no transmit)");
}

namespace {

// A sample-point fraction in tenths of a percent, rounded half up; 0 (left to the
// driver) for a value that is not a number.
std::uint16_t samplePointTenths(double fraction) noexcept {
    const double scaled = fraction * 1000.0 + 0.5;
    // The parser keeps fractions within 0 to 1, but lets "nan" through; the range
    // test also keeps the conversion to int32 defined for any other caller.
    if (!(scaled > -2147483649.0 && scaled < 2147483648.0)) return 0;
    return static_cast<std::uint16_t>(static_cast<std::int32_t>(scaled));
}

}  // namespace

void applyBitTimingOptions(ChannelOptions& options) {
    if (options.bitrate != 0)
        options.config.nominal = hal::BitTiming{options.bitrate, samplePointTenths(options.samplePoint)};
    if (options.dataBitrate != 0)
        options.config.data = hal::BitTiming{options.dataBitrate, samplePointTenths(options.dataSamplePoint)};
}

}  // namespace ruvo
