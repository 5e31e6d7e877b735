/*
 * Tests the options that candump and cansend share, in two stages. Parsing with CLI11 only stores
 * raw values: the interface name and flags go into `config`, while bitrates and sample-point
 * fractions go into their own fields. `applyBitTimingOptions`, called afterwards, folds those
 * fields into the optional `config.nominal` and `config.data` timings. In that step a sample-point
 * fraction becomes the fraction times 1000, rounded, and a bitrate of 0 folds into nothing.
 */
#include "tools/common/channel_options.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

namespace ruvo {
namespace {

using hal::BitTiming;

// Parses `args` (without the program name) with the shared options only.
void parseArgs(ChannelOptions& options, std::vector<std::string> args) {
    // A fresh app for each call, so options registered by one parse never carry over to the next;
    // parse errors propagate out as CLI11 exceptions for EXPECT_THROW.
    CLI::App app{"test"};
    addChannelOptions(options, app);
    // CLI11 treats argv[0] as the program name and parses from the next entry on.
    std::vector<char*> argv{const_cast<char*>("prog")};
    // The pointers point into `args`, taken by value and never resized here, so they stay valid
    // until parse returns.
    for (std::string& arg : args) argv.push_back(arg.data());
    app.parse(static_cast<int>(argv.size()), argv.data());
}

// Empty `nominal` and `data` mean no bit timing is requested; folding fills them later.
TEST(ChannelOptions, StartsWithTheChannelDefaults) {
    const ChannelOptions options;
    EXPECT_EQ(options.config.interfaceName, "");
    EXPECT_FALSE(options.config.fd);
    EXPECT_FALSE(options.config.nominal);
    EXPECT_FALSE(options.config.data);
    EXPECT_FALSE(options.config.listenOnly);
    EXPECT_EQ(options.config.rxBatch, 64u);
    EXPECT_EQ(options.config.sendTimeoutMs, 20);
    EXPECT_EQ(options.bitrate, 0u);
    EXPECT_EQ(options.dataBitrate, 0u);
    EXPECT_EQ(options.samplePoint, 0.0);
    EXPECT_EQ(options.dataSamplePoint, 0.0);
}

TEST(ChannelOptions, HelpListsTheSevenOptionsInOrderWithoutDefaults) {
    ChannelOptions options;
    // Set before registration: if addChannelOptions captured the current value as a default,
    // 123456 would appear in the help and fail the last check.
    options.bitrate = 123456;  // a captured default would show up in the help
    CLI::App app{"test"};
    addChannelOptions(options, app);
    const std::string help = app.help();
    const char* texts[] = {
        "SocketCAN interface, e.g. can0 or vcan0",
        "Set nominal bitrate in bit/s (needs CAP_NET_ADMIN)",
        "--sample-point FLOAT:FLOAT in [0 - 1]",  // the range, as CLI::Range(0.0, 1.0) describes it
        "Nominal sample point, e.g. 0.875",
        "Enable CAN FD",
        "Set CAN FD data bitrate in bit/s",
        "--data-sample-point FLOAT:FLOAT in [0 - 1]",
        "Data sample point, e.g. 0.75",
        "Listen-only mode (no ACK, no transmit)",
    };
    // Each search starts where the previous text was found, so the texts must appear in this
    // order.
    std::size_t at = 0;
    for (const char* text : texts) {
        const auto found = help.find(text, at);
        ASSERT_NE(found, std::string::npos) << text << "\n" << help;
        at = found;
    }
    // The positional interface is marked as required.
    EXPECT_NE(help.find("REQUIRED"), std::string::npos) << help;
    EXPECT_EQ(help.find("123456"), std::string::npos) << help;
}

TEST(ChannelOptions, ParsesEveryOptionIntoItsField) {
    ChannelOptions options;
    parseArgs(options, {"can1", "-b", "250000", "--sample-point", "0.8", "--fd", "-d", "2000000",
                        "--data-sample-point", "0.7", "--listen-only"});
    EXPECT_EQ(options.config.interfaceName, "can1");
    EXPECT_EQ(options.bitrate, 250000u);
    EXPECT_EQ(options.samplePoint, 0.8);
    EXPECT_TRUE(options.config.fd);
    EXPECT_EQ(options.dataBitrate, 2000000u);
    EXPECT_EQ(options.dataSamplePoint, 0.7);
    EXPECT_TRUE(options.config.listenOnly);
    // Parsing alone folds nothing.
    EXPECT_FALSE(options.config.nominal);
    EXPECT_FALSE(options.config.data);
}

// The interface is a required positional, so parse throws; parseArgs does not catch.
TEST(ChannelOptions, InterfaceIsRequired) {
    ChannelOptions options;
    EXPECT_THROW(parseArgs(options, {"-b", "500000"}), CLI::RequiredError);
}

// The range is inclusive at both ends: 0 and 1 pass, 1.0001 and -0.1 fail.
TEST(ChannelOptions, SamplePointsOutsideZeroToOneFailValidation) {
    for (const char* option : {"--sample-point", "--data-sample-point"}) {
        for (const char* value : {"1.5", "-0.1", "1.0001"}) {
            ChannelOptions options;
            EXPECT_THROW(parseArgs(options, {"can0", option, value}), CLI::ValidationError) << option << " " << value;
        }
        for (const char* value : {"0", "1", "0.5"}) {
            ChannelOptions options;
            EXPECT_NO_THROW(parseArgs(options, {"can0", option, value})) << option << " " << value;
        }
    }
}

TEST(ChannelOptions, BitratesThatAreNotUnsignedIntegersFailConversion) {
    for (const char* option : {"-b", "-d"}) {
        // Base prefixes, signs and blanks too: a bitrate is written in decimal digits.
        for (const char* value : {"12.5", "abc", "500k", "4294967296", "0x7A120", "0X7a120", "0b101", "+500000",
                                  " 500000", "500000 ", ""}) {
            ChannelOptions options;
            // A sentinel of 7, not 0, shows that a failed conversion leaves both fields untouched.
            options.bitrate = options.dataBitrate = 7;
            EXPECT_THROW(parseArgs(options, {"can0", option, value}), CLI::ConversionError) << option << " " << value;
            // nothing is stored, not even 0
            EXPECT_EQ(options.bitrate, 7u) << option << " " << value;
            EXPECT_EQ(options.dataBitrate, 7u) << option << " " << value;
        }
    }
}

// Leading zeros do not switch to octal: "010" is 10, not 8. "04294967295" still fits in 32 bits.
TEST(ChannelOptions, BitratesAreDecimalAlsoWithLeadingZeros) {
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"0125000", 125000}, {"0500000", 500000}, {"010", 10}, {"000", 0}, {"04294967295", 4294967295u}};
    for (const auto& [text, want] : cases) {
        ChannelOptions options;
        parseArgs(options, {"can0", "-b", text, "-d", text});
        EXPECT_EQ(options.bitrate, want) << text;
        EXPECT_EQ(options.dataBitrate, want) << text;
    }
}

// Text that is not a number is a ConversionError, which differs from the ValidationError thrown
// for a number outside 0 to 1.
TEST(ChannelOptions, SamplePointsThatAreNotNumbersFailConversion) {
    for (const char* option : {"--sample-point", "--data-sample-point"}) {
        for (const char* value : {"half", "0.8x", "0,875", "x0.5", ""}) {
            ChannelOptions options;
            EXPECT_THROW(parseArgs(options, {"can0", option, value}), CLI::ConversionError) << option << " " << value;
        }
    }
}

// The timings expected after folding; std::nullopt means the field stays unset.
struct FoldCase {
    std::vector<std::string> args;
    std::optional<BitTiming> nominal;
    std::optional<BitTiming> data;
};

// Worked rounding: 0.8125 gives 812.5, which becomes 813, and 0.0005 gives 0.5, which becomes 1,
// while 0.0004 gives 0.4, which becomes 0.
TEST(ApplyBitTimingOptions, FoldsRatesAndConvertsSamplePoints) {
    const FoldCase cases[] = {
        {{}, std::nullopt, std::nullopt},
        {{"-b", "500000", "--sample-point", "0.875"}, BitTiming{500000, 875}, std::nullopt},
        {{"-b", "500000", "--sample-point", "0.75"}, BitTiming{500000, 750}, std::nullopt},
        {{"-b", "500000", "--sample-point", "0.8125"}, BitTiming{500000, 813}, std::nullopt},
        {{"-b", "500000", "--sample-point", "1.0"}, BitTiming{500000, 1000}, std::nullopt},
        {{"-b", "500000", "--sample-point", "1"}, BitTiming{500000, 1000}, std::nullopt},
        {{"-b", "500000", "--sample-point", "0.0004"}, BitTiming{500000, 0}, std::nullopt},
        {{"-b", "500000", "--sample-point", "0.0005"}, BitTiming{500000, 1}, std::nullopt},
        {{"-b", "500000", "--sample-point", "0"}, BitTiming{500000, 0}, std::nullopt},
        {{"-b", "500000"}, BitTiming{500000, 0}, std::nullopt},
        // "nan" passes the range check; it asks for the driver's sample point.
        {{"-b", "500000", "--sample-point", "nan"}, BitTiming{500000, 0}, std::nullopt},
        {{"-b", "500000", "--sample-point", "0x0.E"}, BitTiming{500000, 875}, std::nullopt},  // hexadecimal
        // Without a bitrate the sample point is ignored, and so is a bitrate of 0.
        {{"--sample-point", "0.875"}, std::nullopt, std::nullopt},
        {{"-b", "0", "--sample-point", "0.875"}, std::nullopt, std::nullopt},
        {{"--fd", "-d", "2000000", "--data-sample-point", "0.75"}, std::nullopt, BitTiming{2000000, 750}},
        {{"-d", "0", "--data-sample-point", "0.75"}, std::nullopt, std::nullopt},
        // A data bitrate is folded without --fd; the channel refuses it later.
        {{"-d", "2000000"}, std::nullopt, BitTiming{2000000, 0}},
        {{"-b", "1000000", "--sample-point", "0.8", "--fd", "-d", "5000000", "--data-sample-point", "0.6"},
         BitTiming{1000000, 800}, BitTiming{5000000, 600}},
        // Each rate takes its own sample point.
        {{"-b", "125000", "--data-sample-point", "0.6", "-d", "1000000"}, BitTiming{125000, 0}, BitTiming{1000000, 600}},
    };
    for (const FoldCase& c : cases) {
        std::string label;
        for (const std::string& arg : c.args) label += arg + " ";
        ChannelOptions options;
        // "can0" goes first because the interface is required, so every case parses.
        std::vector<std::string> args{"can0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        parseArgs(options, args);
        // Reads bitrate, dataBitrate and both sample points, and writes only config.nominal and
        // config.data.
        applyBitTimingOptions(options);
        EXPECT_EQ(options.config.nominal, c.nominal) << label;
        EXPECT_EQ(options.config.data, c.data) << label;
    }
}

// Setting the fields directly skips CLI11's range check, so these cases test the conversion on its
// own. For example, 0.9995 gives 999.5, which becomes 1000, and NaN gives 0.
TEST(ApplyBitTimingOptions, ConvertsFieldsSetDirectly) {
    struct Case {
        double fraction;
        std::uint16_t tenths;
    };
    const Case cases[] = {{0.875, 875}, {0.75, 750}, {0.8125, 813}, {1.0, 1000}, {0.0004, 0},
                          {0.0, 0},     {0.9995, 1000}, {std::nan(""), 0}};
    for (const Case& c : cases) {
        ChannelOptions options;
        options.bitrate = 500000;
        options.samplePoint = c.fraction;
        options.dataBitrate = 8000000;
        options.dataSamplePoint = c.fraction;
        applyBitTimingOptions(options);
        EXPECT_EQ(options.config.nominal, (BitTiming{500000, c.tenths})) << c.fraction;
        EXPECT_EQ(options.config.data, (BitTiming{8000000, c.tenths})) << c.fraction;
        // Folding a data bitrate never turns on fd; that stays the parser's job.
        EXPECT_FALSE(options.config.fd);
    }
}

}  // namespace
}  // namespace ruvo
