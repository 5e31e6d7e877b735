#include "tools/common/channel_options.h"

#include <charconv>
#include <istream>
#include <iterator>

#include <CLI/CLI.hpp>

namespace ruvo {
namespace {

// The parser's conversion type for decimal options: it reads through operator>>,
// and a failed read is the parser's own conversion error.
class DecimalUint32 {
public:
    operator std::uint32_t() const { return value; }  // NOLINT: assigned to the option's field
    friend std::istream& operator>>(std::istream& in, DecimalUint32& number) {
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // from_chars takes no sign, base prefix or blank: all of the text must be digits.
        const char* const end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, number.value, 10);
        if (error != std::errc{} || stop != end) in.setstate(std::ios::failbit);
        return in;
    }

private:
    std::uint32_t value = 0;
};

// CLI::Range for text that is a number; text that is none passes, so that the
// conversion after the checks reports it as what it is (not a number) instead
// of a range error. The help shows the range's own description.
CLI::Validator fractionRange() {
    const CLI::Range range(0.0, 1.0);
    return CLI::Validator(
        [range](std::string& value) {
            double number = 0.0;
            if (!CLI::detail::lexical_cast(value, number)) return std::string{};
            return range(value);
        },
        range.get_description());
}

// An option with one number, converted through ConvertTo. The parser would store 0
// for an empty value (for -n: send without end); refusing it in the option's
// callback makes it the parser's own conversion error instead.
template <typename T, typename ConvertTo>
CLI::Option* addNumberOption(CLI::App& app, const std::string& name, T& value, const std::string& help,
                             const std::string& typeName) {
    const CLI::callback_t convert = [&value](const CLI::results_t& results) {
        for (const std::string& result : results)
            if (result.empty()) return false;
        return CLI::detail::lexical_conversion<T, ConvertTo>(results, value);
    };
    return app.add_option(name, convert, help)->type_name(typeName);
}

}  // namespace

void addChannelOptions(ChannelOptions& options, CLI::App& app) {
    app.add_option("interface", options.config.interfaceName, "SocketCAN interface, e.g. can0 or vcan0")->required();
    addDecimalOption(app, "-b,--bitrate", options.bitrate, "Set nominal bitrate in bit/s (needs CAP_NET_ADMIN)");
    addDoubleOption(app, "--sample-point", options.samplePoint, "Nominal sample point, e.g. 0.875")
        ->check(fractionRange());
    app.add_flag("--fd", options.config.fd, "Enable CAN FD");
    addDecimalOption(app, "-d,--data-bitrate", options.dataBitrate, "Set CAN FD data bitrate in bit/s");
    addDoubleOption(app, "--data-sample-point", options.dataSamplePoint, "Data sample point, e.g. 0.75")
        ->check(fractionRange());
    app.add_flag("--listen-only", options.config.listenOnly, "Listen-only mode (no ACK, no transmit)");
}

CLI::Option* addDecimalOption(CLI::App& app, const std::string& name, std::uint32_t& value, const std::string& help) {
    return addNumberOption<std::uint32_t, DecimalUint32>(app, name, value, help, "UINT");
}

CLI::Option* addDoubleOption(CLI::App& app, const std::string& name, double& value, const std::string& help) {
    return addNumberOption<double, double>(app, name, value, help, CLI::detail::type_name<double>());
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
