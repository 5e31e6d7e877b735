/*
 * Table-driven test of checkInterfaceName. Each case gives a name and either nothing, meaning it
 * must be accepted, or the exact InvalidArgument message. In those messages the quoted name shows
 * control bytes, backslash and quote escaped.
 */
#include <gtest/gtest.h>

#include <string>

#include "hal/interface_name.h"

namespace ruvo::hal {
namespace {

TEST(CheckInterfaceName, RefusesWhatTheKernelNeverNamesAnInterface) {
    // The byte 0xA0 gets a reason of its own, apart from '/', ':' and ASCII white space.
    const std::string slashColonSpace = "interface names cannot contain '/', ':' or white space";
    const std::string noBreakSpace = "interface names cannot contain the byte 0xA0, which the kernel counts as white space";
    auto invalid = [](const std::string& quotedName, const std::string& reason) {
        return "interface name " + quotedName + " is not valid: " + reason;
    };
    auto tooLong = [](const std::string& quotedName) {
        return "interface name " + quotedName + " is too long: interface names have at most 15 bytes";
    };
    struct Case {
        std::string name;
        std::string message;  // empty: the name may exist
    };
    // Length is checked before characters and counted in bytes. "0123456789abcd\n\x1b" is 14 plus
    // 2, or 16 bytes, so it is reported too long although it also holds a newline. Likewise, six
    // two-byte letters after "vcan-" make 17 bytes.
    const Case cases[] = {
        {"vcan0", ""},
        {"a", ""},
        {"012345678901234", ""},  // 15 bytes, the longest
        {"...", ""},
        {".vcan", ""},
        {"vcan-\u00e4", ""},  // UTF-8 without the byte 0xA0
        {"vcan\x85x", ""},    // a C1 control byte is not white space to the kernel
        {"can\x1b", ""},      // nor is an escape
        {"a'b\\c", ""},
        {"", "no CAN interface given"},
        {"0123456789abcdef", tooLong("'0123456789abcdef'")},
        {std::string(300, 'x'), tooLong("'" + std::string(300, 'x') + "'")},
        {"vcan-\u00e4\u00f6\u00fc\u00df\u00e9\u00e8", tooLong("'vcan-\u00e4\u00f6\u00fc\u00df\u00e9\u00e8'")},  // 17 bytes
        {"vcan:0123456789a", tooLong("'vcan:0123456789a'")},  // the length is tested first
        {".", invalid("'.'", "an interface cannot be named '.' or '..'")},
        {"..", invalid("'..'", "an interface cannot be named '.' or '..'")},
        {"vcan:0", invalid("'vcan:0'", slashColonSpace)},
        {"vcan/0", invalid("'vcan/0'", slashColonSpace)},
        {"/", invalid("'/'", slashColonSpace)},
        {"vcan 0", invalid("'vcan 0'", slashColonSpace)},
        {" vcan0", invalid("' vcan0'", slashColonSpace)},
        // Control bytes, the backslash and the quote are escaped in the message.
        {"vcan0\n", invalid("'vcan0\\n'", slashColonSpace)},
        {"\tx", invalid("'\\tx'", slashColonSpace)},
        {"a\rb", invalid("'a\\rb'", slashColonSpace)},
        {"a\vb\x1b", invalid("'a\\x0bb\\x1b'", slashColonSpace)},
        {"a\fb", invalid("'a\\x0cb'", slashColonSpace)},
        {"it's:\\", invalid("'it\\'s:\\\\'", slashColonSpace)},
        {"0123456789abcd\n\x1b", tooLong("'0123456789abcd\\n\\x1b'")},
        {"vcan\xa0x", invalid("'vcan\xa0x'", noBreakSpace)},
        {"vcan-\u00e0", invalid("'vcan-\u00e0'", noBreakSpace)},  // 'à' is C3 A0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        const Result<void> checked = checkInterfaceName(c.name);
        // An empty expected message means the name must pass. EXPECT_TRUE evaluates its streamed
        // message only on failure, so error() is read only when the result holds an error.
        if (c.message.empty()) {
            EXPECT_TRUE(checked.ok()) << checked.error().message;
            continue;
        }
        // ASSERT_FALSE leaves the whole test at the first wrongly accepted name, so error() below
        // is read only on a failed result.
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error().code, ErrorCode::InvalidArgument);
        EXPECT_EQ(checked.error().message, c.message);
        EXPECT_EQ(checked.error().osError, 0);
    }
}

}  // namespace
}  // namespace ruvo::hal
