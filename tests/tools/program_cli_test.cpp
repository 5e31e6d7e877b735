// Runs the built programs on the host, whose kernel has no CAN: every case here
// must be decided before an interface is touched, or it would fail differently.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/run_program.h"

namespace {

using ruvo::test::ProgramRun;

ProgramRun run(const char* program, std::vector<std::string> args) {
    return ruvo::test::runProgram(program, std::move(args));
}

struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string err;  // exact standard error, or only its first line when `errPrefix` (the parser adds a hint)
    bool errPrefix = false;
};

void expectRuns(const char* program, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        std::string label = program;
        for (const std::string& arg : c.args) label += " '" + arg + "'";
        const ProgramRun r = run(program, c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << label << "\n" << r.err;
        EXPECT_EQ(r.out, "") << label;
        if (c.errPrefix)
            EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err) << label << "\n" << r.err;
        else
            EXPECT_EQ(r.err, c.err) << label;
    }
}

// Each text must appear in the help, after the previous one.
void expectHelpInOrder(const std::string& help, const std::vector<std::string>& texts) {
    std::size_t at = 0;
    for (const std::string& text : texts) {
        const auto found = help.find(text, at);
        ASSERT_NE(found, std::string::npos) << text << "\n" << help;
        at = found + text.size();
    }
}

// The parser lists the positionals first, then the options in the order they were added.
const std::string kInterfaceHelp = "SocketCAN interface, e.g. can0 or vcan0";
const std::vector<std::string> kSharedHelp = {
    "-b,--bitrate", "Set nominal bitrate in bit/s (needs CAP_NET_ADMIN)",
    "--sample-point FLOAT:FLOAT in [0 - 1]", "Nominal sample point, e.g. 0.875",
    "--fd", "Enable CAN FD",
    "-d,--data-bitrate", "Set CAN FD data bitrate in bit/s",
    "--data-sample-point FLOAT:FLOAT in [0 - 1]", "Data sample point, e.g. 0.75",
    "--listen-only", "Listen-only mode (no ACK, no transmit)",
};

TEST(CansendCommandLine, HelpGoesToStandardOutputWithExitZero) {
    for (const char* flag : {"-h", "--help"}) {
        // Even with a bad frame after it: help wins, nothing is parsed.
        const ProgramRun r = run(RUVO_CANSEND, {flag, "vcan0", "nonsense"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        std::vector<std::string> texts{"ruvo-cansend - send CAN frames on a SocketCAN interface", kInterfaceHelp,
                                       "Frames in cansend notation: 123#1122, 12345678#11, 123##1AABB, 123#R",
                                       "-h,--help", "Print this help message and exit"};
        texts.insert(texts.end(), kSharedHelp.begin(), kSharedHelp.end());
        texts.insert(texts.end(), {"-n,--count", "Number of repetitions (0 = endless)", "-i,--interval",
                                   "Interval between frames in ms"});
        expectHelpInOrder(r.out, texts);
        EXPECT_EQ(r.out.find("=1"), std::string::npos) << "no defaults in the help\n" << r.out;
    }
}

TEST(CansendCommandLine, ParserErrorsEndWithTheParsersCodes) {
    expectRuns(RUVO_CANSEND, {
        {{}, 106, "interface is required\n", true},
        {{"vcan0"}, 106, "frames is required\n", true},
        {{"vcan0", "123#11", "--sample-point", "1.5"}, 105, "--sample-point: Value 1.5 not in range 0.000000 to 1.000000\n", true},
        {{"vcan0", "123#11", "--data-sample-point", "-0.5"}, 105,
         "--data-sample-point: Value -0.5 not in range 0.000000 to 1.000000\n", true},
        {{"vcan0", "123#11", "-n", "2.5"}, 104, "Could not convert: --count = 2.5\n", true},
        {{"vcan0", "123#11", "-n", "abc"}, 104, "Could not convert: --count = abc\n", true},
        {{"vcan0", "123#11", "-b", "500k"}, 104, "Could not convert: --bitrate = 500k\n", true},
        {{"vcan0", "123#11", "-i", "fast"}, 104, "Could not convert: --interval = fast\n", true},
        {{"vcan0", "123#11", "--no-such-option"}, 109, "The following argument was not expected: --no-such-option\n", true},
    });
}

TEST(CansendCommandLine, ABadFrameAnywhereFailsBeforeTheInterfaceIsTouched) {
    // On this host any touch of the interface would fail with another message.
    expectRuns(RUVO_CANSEND, {
        {{"vcan0", "12#3"}, 1,
         "error: invalid CAN frame '12#3': identifier must have 3 (standard) or 8 (extended) hex digits\n"},
        {{"vcan0", "123#11", "222#22", "333#1"}, 1, "error: invalid CAN frame '333#1': odd number of payload digits\n"},
        {{"vcan0", "123#11", "1234"}, 1, "error: invalid CAN frame '1234': missing '#'\n"},
        // only the first bad text is reported
        {{"vcan0", "x23#11", "1234"}, 1, "error: invalid CAN frame 'x23#11': identifier is not hexadecimal\n"},
        // interface and frame swapped: the interface name is the bad frame text
        {{"123#11", "vcan0"}, 1, "error: invalid CAN frame 'vcan0': missing '#'\n"},
        // options between the positionals, and timing options that would need the link
        {{"-b", "500000", "vcan0", "-n", "0", "123#11", "-i", "5", "800#11"}, 1,
         "error: invalid CAN frame '800#11': CAN identifier out of range\n"},
        // the frame parse also comes before the data-bitrate check of the channel
        {{"vcan0", "-d", "2000000", "123#123456789ABCDEF012"}, 1, "error: invalid CAN frame '123#123456789ABCDEF012': payload too long\n"},
    });
}

TEST(CansendCommandLine, ChannelRefusesADataBitrateWithoutFd) {
    expectRuns(RUVO_CANSEND, {
        {{"vcan0", "-d", "2000000", "123#11"}, 1, "error: data bitrate requires CAN FD\n"},
    });
}

TEST(CandumpCommandLine, HelpGoesToStandardOutputWithExitZero) {
    const ProgramRun r = run(RUVO_CANDUMP, {"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> texts{"ruvo-candump - print CAN frames received on a SocketCAN interface", kInterfaceHelp,
                                   "-h,--help"};
    texts.insert(texts.end(), kSharedHelp.begin(), kSharedHelp.end());
    texts.insert(texts.end(), {"--hw", "Show raw hardware timestamps", "-l,--list", "List CAN interfaces and exit"});
    expectHelpInOrder(r.out, texts);
    EXPECT_EQ(r.out.find("REQUIRED"), std::string::npos) << r.out;
}

TEST(CandumpCommandLine, RefusalsBeforeTheInterfaceIsOpened) {
    expectRuns(RUVO_CANDUMP, {
        {{}, 1, "error: interface required (see --help)\n"},
        {{""}, 1, "error: interface required (see --help)\n"},
        {{"--hw", "-b", "500000"}, 1, "error: interface required (see --help)\n"},
        {{"vcan0", "-d", "2000000"}, 1, "error: data bitrate requires CAN FD\n"},
        {{"vcan0", "--sample-point", "2"}, 105, "--sample-point: Value 2 not in range 0.000000 to 1.000000\n", true},
        {{"vcan0", "-b", "1.5"}, 104, "Could not convert: --bitrate = 1.5\n", true},
        {{"vcan0", "vcan1"}, 109, "The following argument was not expected: vcan1\n", true},
        // -l wins over everything else (this host has no CAN links to list)
        {{"-l", "vcan0", "-b", "500000", "--hw"}, 0, ""},
        {{"--list", "-d", "2000000"}, 0, ""},
        // a parse error comes before the listing
        {{"-l", "--sample-point", "2"}, 105, "--sample-point: Value 2 not in range 0.000000 to 1.000000\n", true},
    });
}

}  // namespace
