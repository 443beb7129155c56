// Environment settings are read strictly: decimal digits within the range,
// the default when unset or empty, and one message for everything else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fatal.h"
#include "settings.h"

namespace {

using ::testing::ExitedWithCode;

// Leading zeros count toward neither the value nor a length limit: "0065535" has seven characters
// and still reads as 65535, the top of the range.
TEST(ReadSetting, TakesDecimalDigitsWithinTheRange) {
    const struct {
        const char* text;  // nullptr: unset
        std::optional<int> expected;
    } cases[] = {{nullptr, std::nullopt}, {"", std::nullopt}, {"0", 0},        {"7", 7},
                 {"00042", 42},           {"65535", 65535},   {"0065535", 65535}};
    for (const auto& c : cases)
        EXPECT_EQ(read_setting("ENGRAM_SEED", c.text, 0, 65535), c.expected)
            << (c.text ? c.text : "(unset)");
}

// Each refusal ends the process, so it runs in a death-test child. StrEq compares the child's
// whole stderr, so one extra character there fails the case.
TEST(ReadSetting, RefusesEverythingElseNamingTheVariableAndTheRange) {
    set_program_name("engram");
    // 65536 is one past the maximum, and the long run of nines exceeds even 64 bits, so overflow
    // must be refused rather than wrapped into range.
    const char* refused[] = {"65536", "99999999999999999999999", "-1", "+1", " 1", "1 ", "0x10",
                             "1.0",   "abc",                     "1e3", "\t"};
    for (const char* text : refused)
        EXPECT_EXIT(read_setting("ENGRAM_SEED", text, 0, 65535), ExitedWithCode(1),
                    ::testing::StrEq("\nError engram: Illegal value for ENGRAM_SEED: \"" +
                                     std::string(text) +
                                     "\" (a whole number from 0 to 65535)\n\n"))
            << text;
    // "0" is well formed and fails only the minimum of 1, which shows that the lower bound is
    // checked too.
    EXPECT_EXIT(read_setting("ENGRAM_THREADS", "0", 1, 64), ExitedWithCode(1),
                ::testing::StrEq("\nError engram: Illegal value for ENGRAM_THREADS: \"0\" "
                                 "(a whole number from 1 to 64)\n\n"));
}

}  // namespace
