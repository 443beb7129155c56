// Fatal errors, the program name and the reserve block: the one framing of
// every message, and "Out of memory!" for every way the heap can say no.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "fatal.h"

namespace {

using ::testing::ExitedWithCode;

const std::string out_of_memory = "\nError engram: Out of memory!\n\n";

struct Fatal : ::testing::Test {
    void SetUp() override { set_program_name("engram"); }
};

TEST_F(Fatal, FramesTheMessageAndExitsWithStatus1) {
    EXPECT_EXIT(fatal_error("File \"%s\", line %li", "pat.txt", 70003L), ExitedWithCode(1),
                ::testing::StrEq("\nError engram: File \"pat.txt\", line 70003\n\n"));
}

TEST_F(Fatal, WritesNothingToStandardOutputItself) {
    testing::internal::CaptureStdout();
    EXPECT_EXIT(fatal_error("Missing weightfile or patternfile"), ExitedWithCode(1), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Registered in the child of a death test: runs at its exit and adds a line
// to stderr when the reserve block was not released, which no expected text
// allows.
void report_a_held_reserve() {
    if (has_reserve_block())
        fputs("the reserve block is still held\n", stderr);
}

void take_reserve_and_watch_it() {
    take_reserve_block();
    if (!has_reserve_block())
        fputs("no reserve block was taken\n", stderr);
    atexit(report_a_held_reserve);
}

// The handler that a failed allocation calls, called straight away: this path
// needs no exhausted heap, so it runs in the sanitizer build too.
TEST_F(Fatal, TheNewHandlerReleasesTheReserveAndIsOutOfMemory) {
    EXPECT_EXIT(
        {
            take_reserve_and_watch_it();
            std::new_handler handler = std::get_new_handler();
            if (handler)
                handler();
            fputs("no new handler\n", stderr);
            exit(2);
        },
        ExitedWithCode(1), ::testing::StrEq(out_of_memory));
}

// Succeeding requests leave the reserve in place: a zero-byte request, a
// growing container and a released block are no failures.
TEST_F(Fatal, SucceedingAllocationsKeepTheReserve) {
    EXPECT_EXIT(
        {
            take_reserve_block();
            take_reserve_block();  // a second call keeps the one block
            char* empty = new char[0];
            delete[] empty;
            std::vector<float> growing;
            for (int i = 0; i < 100000; i++)
                growing.push_back(static_cast<float>(i));
            exit(has_reserve_block() && growing[99999] == 99999.0f ? 0 : 2);
        },
        ExitedWithCode(0), "");
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer reports a failed new itself and aborts
TEST_F(Fatal, AFailedNewReleasesTheReserveAndIsOutOfMemory) {
    EXPECT_EXIT(
        {
            take_reserve_and_watch_it();
            volatile size_t huge = SIZE_MAX / 4;
            char* never = new char[huge];
            never[0] = 0;
        },
        ExitedWithCode(1), ::testing::StrEq(out_of_memory));
}

TEST_F(Fatal, AVectorThatCannotBeHadIsOutOfMemory) {
    EXPECT_EXIT(
        {
            take_reserve_and_watch_it();
            volatile size_t huge = SIZE_MAX / 4 / sizeof(float);  // below max_size(), beyond any heap
            std::vector<float> never(huge);
            never[0] = 0.0f;
        },
        ExitedWithCode(1), ::testing::StrEq(out_of_memory));
}
#endif

struct NameCase {
    const char* path;
    const char* name;
};

const NameCase name_cases[] = {
    {"engram", "engram"},
    {"C:\\BIN\\PROG.EXE", "PROG"},
    {"..\\a.b.c", "a.b"},
    {"/usr/local/bin/engram", "engram"},
    {"a\\b/c\\d.e", "d"},
    {"x.y/prog", "prog"},       // a dot in a directory is no extension
    {"x.y\\prog", "prog"},
    {"C:PROG.EXE", "PROG"},     // drive prefix
    {"c:prog", "prog"},
    {"C:dir\\p.exe", "p"},      // the backslash wins over the drive prefix
    {"1:prog", "1:prog"},       // only a letter makes a drive prefix
    {":prog", ":prog"},
    {"C:", ""},
    {"verylongname.exe", "verylong"},
    {"123456789", "12345678"},
    {"12345678.9", "12345678"},
    {"abcdefg.x.y", "abcdefg."},  // the extension goes before the cut to 8
    {"HopField.Exe", "HopField"},
    {"   C:PROG.EXE", "PROG"},  // leading spaces skipped
    {"  prog", "prog"},
    {"\tprog", "\tprog"},       // only spaces are skipped
    {"a b.c", "a b"},
    {"name.", "name"},
    {"", ""},
    {"bin/", ""},
    {"/opt/.hidden", ""},
};

TEST(ProgramName, TakesTheFileNameWithoutExtensionCutTo8) {
    for (const NameCase& c : name_cases) {
        set_program_name("XXXXXXXX");
        set_program_name(c.path);
        EXPECT_STREQ(program_name(), c.name) << "path \"" << c.path << '"';
    }
    set_program_name("engram");
}

}  // namespace
