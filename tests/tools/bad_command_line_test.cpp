// Bad command lines against the built programs, on the host (no CAN here): every
// numeric option with huge, negative, fractional, NaN, infinite and empty
// values, odd interface names, thousands of frame texts, a frame text as long as
// the system lets one argument be, unknown options. Each must end with its exit
// code and one clear first line on standard error; never a crash, never a hang
// (every run has a time-out). A value the parser accepts reaches the interface,
// which does not exist here: that refusal shows the parse went through.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/run_program.h"

namespace {

using Outcome = ruvo::test::ProgramRun;
using ruvo::test::runProgram;

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Texts of 128 KiB do not belong in a failure message whole.
std::string shortened(const std::string& text) {
    return text.size() <= 300 ? text : text.substr(0, 150) + "[...]" + text.substr(text.size() - 150);
}

struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string firstErrLine;  // exact
};

void expectOutcomes(const char* program, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        std::string label = program;
        for (const std::string& arg : c.args) label += " '" + (arg.size() > 40 ? arg.substr(0, 40) + "...'" : arg + "'");
        const Outcome r = runProgram(program, c.args);
        ASSERT_EQ(r.spawnError, 0) << label;
        EXPECT_FALSE(r.timedOut) << label << ": hangs";
        EXPECT_EQ(r.signal, 0) << label << ": ended by signal " << r.signal << "\n" << r.err;
        EXPECT_EQ(r.exitCode, c.exitCode) << label << "\n" << shortened(r.err);
        const std::string line = firstLine(r.err);
        EXPECT_TRUE(line == c.firstErrLine) << label << "\n got: " << shortened(line) << "\nwant: " << shortened(c.firstErrLine);
        EXPECT_EQ(r.out, "") << label;
    }
}

// On this host no interface exists: an accepted command line ends here.
const std::string kMissing = "vcan-missing";
const std::string kMissingLine =
    "error: virtual CAN interface 'vcan-missing' does not exist. Create it in a terminal: `sudo modprobe vcan && sudo "
    "ip link add dev vcan-missing type vcan && sudo ip link set vcan-missing mtu 72 up`";

std::string notConverted(const std::string& option, const std::string& value) {
    return "Could not convert: " + option + " = " + value;
}
std::string notInRange(const std::string& option, const std::string& value) {
    return option + ": Value " + value + " not in range 0.000000 to 1.000000";
}

// The shared options take the same values in both programs; `lead` are the
// arguments that come first (the interface, and the frames for ruvo-cansend).
std::vector<Case> sharedOptionCases(const std::vector<std::string>& lead) {
    std::vector<Case> cases;
    auto add = [&](const std::string& option, const std::string& value, int code, const std::string& line) {
        std::vector<std::string> args = lead;
        args.push_back(option);
        args.push_back(value);
        cases.push_back({args, code, line});
    };
    for (const std::string option : {"--bitrate", "--data-bitrate"}) {
        for (const std::string value : {"99999999999999999999", "4294967296", "-1", "-4294967295", "1.5", "2e6", "nan",
                                        "inf", "-inf", "0x1p20", "500k", "0x7A120", "0X10", "0b1", "+1", " 1"})
            add(option, value, 104, notConverted(option, value));
        add(option, "", 104, notConverted(option, ""));  // never taken for 0
    }
    // The largest is accepted, with leading zeros too (decimal, not octal); a data
    // bitrate without --fd is refused before the link is looked at.
    add("--bitrate", "4294967295", 1, kMissingLine);
    add("--bitrate", "0125000", 1, kMissingLine);
    add("--data-bitrate", "4294967295", 1, "error: data bitrate requires CAN FD");
    for (const std::string option : {"--sample-point", "--data-sample-point"}) {
        for (const std::string value : {"1e400", "-1e400", "inf", "-inf", "1.0000001", "-0.0000001", "2"})
            add(option, value, 105, notInRange(option, value));
        // Text that is no number is a conversion error, not one of range.
        for (const std::string value : {"0.8x", "0,875", "0.875 ", "half", ""})
            add(option, value, 104, notConverted(option, value));
        // NaN passes the range check and counts as no sample point; tiny values round to 0.
        // The notation is strtold's: exponents, hexadecimal, leading blanks.
        for (const std::string value : {"nan", "-nan", "1e-400", "-0", "1", "875e-3", "0x0.E", " 0.875"})
            add(option, value, 1, kMissingLine);
    }
    return cases;
}

TEST(BadCommandLine, CansendNumericOptions) {
    std::vector<Case> cases = sharedOptionCases({kMissing, "123#11"});
    for (const std::string value : {"99999999999999999999", "4294967296", "-1", "-0.5", "1.5", "1e3", "nan", "inf",
                                    "-inf", "0x10p0", "0x10", "0b1", "+1"})
        cases.push_back({{kMissing, "123#11", "-n", value}, 104, notConverted("--count", value)});
    cases.push_back({{kMissing, "123#11", "-n", ""}, 104, notConverted("--count", "")});  // not 0: endless
    cases.push_back({{kMissing, "123#11", "-n", "4294967295"}, 1, kMissingLine});
    cases.push_back({{kMissing, "123#11", "-n", "010"}, 1, kMissingLine});
    for (const std::string value : {"one", "1ms", "1,5"})
        cases.push_back({{kMissing, "123#11", "-i", value}, 104, notConverted("--interval", value)});
    cases.push_back({{kMissing, "123#11", "-i", ""}, 104, notConverted("--interval", "")});
    // Any double is an interval: none, or not a number, means no pacing; huge ones
    // and infinity mean a wait after each frame until a signal (tried in the guest).
    for (const std::string value : {"nan", "inf", "-inf", "1e400", "-1e400", "1e300", "-1", "1e-300", "0"})
        cases.push_back({{kMissing, "123#11", "-i", value}, 1, kMissingLine});
    expectOutcomes(RUVO_CANSEND, cases);
}

TEST(BadCommandLine, CandumpNumericOptions) { expectOutcomes(RUVO_CANDUMP, sharedOptionCases({kMissing})); }

TEST(BadCommandLine, EmptyAndLongTexts) {
    // Names the kernel never gives an interface are refused before the interface is
    // looked for, whose vcan guidance would suggest an `ip link add` that fails:
    // 16 bytes or more (bytes count, not characters: "vcan-äöüßéè" is 11 characters
    // in 17 bytes), "." and "..", and names with '/', ':' or white space.
    const std::string name15 = "0123456789abcde", vcan16 = "vcan0123456789ab", umlauts = "vcan-\u00e4\u00f6\u00fc\u00df\u00e9\u00e8",
                      name200(200, 'x');
    auto notFound = [](const std::string& name) {
        return "error: CAN interface '" + name + "' not found: is the adapter connected? `ip -br link` lists the interfaces";
    };
    auto tooLong = [](const std::string& name) {
        return "error: interface name '" + name + "' is too long: interface names have at most 15 bytes";
    };
    auto invalid = [](const std::string& quotedName, const std::string& reason) {
        return "error: interface name " + quotedName + " is not valid: " + reason;
    };
    const std::string dots = "an interface cannot be named '.' or '..'",
                      characters = "interface names cannot contain '/', ':' or white space";
    expectOutcomes(RUVO_CANSEND, {
        {{"", "123#11"}, 1, "error: no CAN interface given"},
        {{kMissing, ""}, 1, "error: invalid CAN frame '': missing '#'"},
        {{kMissing, "123#11", ""}, 1, "error: invalid CAN frame '': missing '#'"},
        {{name15, "123#11"}, 1, notFound(name15)},
        {{vcan16, "123#11"}, 1, tooLong(vcan16)},
        {{umlauts, "123#11"}, 1, tooLong(umlauts)},
        {{name200, "123#11"}, 1, tooLong(name200)},
        {{"vcan:0", "123#11"}, 1, invalid("'vcan:0'", characters)},
        {{"vcan0/", "123#11"}, 1, invalid("'vcan0/'", characters)},
        {{"vcan 0\n", "123#11"}, 1, invalid("'vcan 0\\n'", characters)},
        {{"..", "123#11"}, 1, invalid("'..'", dots)},
        // openChannel refuses a data bitrate without --fd; the name is open's to refuse
        {{vcan16, "-d", "2000000", "123#11"}, 1, "error: data bitrate requires CAN FD"},
        {{vcan16, "--fd", "-d", "2000000", "123#11"}, 1, tooLong(vcan16)},
    });
    expectOutcomes(RUVO_CANDUMP, {
        {{""}, 1, "error: interface required (see --help)"},
        {{name15}, 1, notFound(name15)},
        {{vcan16}, 1, tooLong(vcan16)},
        {{name200, "-b", "500000"}, 1, tooLong(name200)},
        {{"vcan:0"}, 1, invalid("'vcan:0'", characters)},
        {{"\tvcan0", "--fd"}, 1, invalid("'\\tvcan0'", characters)},
        {{"."}, 1, invalid("'.'", dots)},
        {{"..", "-b", "500000"}, 1, invalid("'..'", dots)},
    });
}

TEST(BadCommandLine, ThousandsOfFrameTexts) {
    std::vector<std::string> args{kMissing};
    for (int i = 0; i < 10000; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "%03X#%04X", i % 0x800, i);
        args.push_back(text);
    }
    std::vector<std::string> badLast = args;
    badLast.back() = "7FF#1";
    std::vector<std::string> badFirst = args;
    badFirst[1] = "800#11";
    expectOutcomes(RUVO_CANSEND, {
        {args, 1, kMissingLine},  // all 10 000 parse; the interface is next
        {badLast, 1, "error: invalid CAN frame '7FF#1': odd number of payload digits"},
        {badFirst, 1, "error: invalid CAN frame '800#11': CAN identifier out of range"},
    });
}

TEST(BadCommandLine, AFrameTextAsLongAsOneArgumentMayBe) {
    // The kernel refuses a single argument of 128 KiB or more (E2BIG): a 1 MB
    // frame text never reaches the program. The longest one that does is quoted
    // whole in the message.
    const std::string longest = "123#" + std::string(128 * 1024 - 1 - 4, 'A');
    const std::string longestFd = "12345678##1" + std::string(128 * 1024 - 1 - 11, 'B');
    expectOutcomes(RUVO_CANSEND, {
        {{kMissing, longest}, 1, "error: invalid CAN frame '" + longest + "': payload too long"},
        {{kMissing, longestFd}, 1, "error: invalid CAN frame '" + longestFd + "': payload too long"},
    });
    const Outcome huge = runProgram(RUVO_CANSEND, {kMissing, "123#" + std::string(1024 * 1024, 'A')});
    EXPECT_EQ(huge.spawnError, E2BIG);
}

TEST(BadCommandLine, UnknownAndMalformedOptions) {
    expectOutcomes(RUVO_CANSEND, {
        {{kMissing, "123#11", "--bogus"}, 109, "The following argument was not expected: --bogus"},
        {{kMissing, "123#11", "-x"}, 109, "The following argument was not expected: -x"},
        {{kMissing, "123#11", "--hw"}, 109, "The following argument was not expected: --hw"},  // candump's only
        {{kMissing, "123#11", "-n"}, 114, "--count: 1 required UINT missing"},
        {{kMissing, "123#11", "-n", "1", "-n", "2"}, 114, "--count: At Most 1 required but received 2"},
        {{kMissing, "123#11", "--fd=maybe"}, 104, "Could not convert: --fd = maybe"},
    });
    expectOutcomes(RUVO_CANDUMP, {
        {{kMissing, "--bogus"}, 109, "The following argument was not expected: --bogus"},
        {{kMissing, "-n", "3"}, 109, "The following arguments were not expected: 3 -n"},  // cansend's only
        {{kMissing, "vcan1"}, 109, "The following argument was not expected: vcan1"},
        {{kMissing, "-b"}, 114, "--bitrate: 1 required UINT missing"},
        {{kMissing, "--listen-only=perhaps"}, 104, "Could not convert: --listen-only = perhaps"},
    });
}

}  // namespace
