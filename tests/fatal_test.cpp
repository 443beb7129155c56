// Fatal errors, the program name and the reserve block: what the library
// raises, the program's one framing of every message, and "Out of memory!"
// for every way the heap can say no.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "as_program.h"
#include "engram/engram.h"
#include "fatal.h"

namespace {

using ::testing::ExitedWithCode;

const std::string out_of_memory_text = "\nError engram: Out of memory!\n\n";

struct Fatal : ::testing::Test {
    void SetUp() override { set_program_name("engram"); }
};

TEST_F(Fatal, FramesTheMessageAndExitsWithStatus1) {
    EXPECT_EXIT(as_program([] { fatal_error("File \"%s\", line %li", "pat.txt", 70003L); }),
                ExitedWithCode(1), ::testing::StrEq("\nError engram: File \"pat.txt\", line 70003\n\n"));
}

TEST_F(Fatal, WritesNothingToStandardOutputItself) {
    testing::internal::CaptureStdout();
    EXPECT_EXIT(as_program([] { fatal_error("Missing weightfile or patternfile"); }), ExitedWithCode(1), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The library raises; the message is the program's text without its framing.
TEST(FatalErrors, RaiseTheMessageAndWhatItNames) {
    try {
        fatal_error("Illegal value for %s", "noise");
        ADD_FAILURE() << "no exception";
    } catch (const engram::FileError&) {
        ADD_FAILURE() << "a plain error raised as a file error";
    } catch (const engram::Error& error) {
        EXPECT_STREQ(error.what(), "Illegal value for noise");
    }
    try {
        fatal_file_error("pat.txt", 12, "File \"%s\", line %li", "pat.txt", 12L);
        ADD_FAILURE() << "no exception";
    } catch (const engram::FileError& error) {
        EXPECT_STREQ(error.what(), "File \"pat.txt\", line 12");
        EXPECT_EQ(error.file, "pat.txt");
        EXPECT_EQ(error.line, 12);
    }
    const int16_t state[3] = {1, -1, 1};
    try {
        fatal_unsettled(state, 3, 30);
        ADD_FAILURE() << "no exception";
    } catch (const engram::DoesNotSettle& error) {
        EXPECT_STREQ(error.what(), "Recall does not settle after 30 changes");
        EXPECT_EQ(error.state, (std::vector<int16_t>{1, -1, 1}));
        EXPECT_EQ(error.changes, 30);
    }
    EXPECT_THROW(out_of_memory(), std::bad_alloc);
}

// A long message is kept whole.
TEST(FatalErrors, KeepALongLabelWhole) {
    const std::string label(3000, 'L');
    try {
        fatal_error("Testpattern \"%s\" not found", label.c_str());
    } catch (const engram::Error& error) {
        EXPECT_EQ(error.what(), "Testpattern \"" + label + "\" not found");
    }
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

// A failed allocation raised anywhere: this path needs no exhausted heap, so
// it runs in the sanitizer build too.
TEST_F(Fatal, ABadAllocReleasesTheReserveAndIsOutOfMemory) {
    EXPECT_EXIT(as_program([] {
                    take_reserve_and_watch_it();
                    out_of_memory();
                }),
                ExitedWithCode(1), ::testing::StrEq(out_of_memory_text));
}

// Succeeding requests leave the reserve in place: a zero-byte request, a
// growing container and a released block are no failures.
TEST_F(Fatal, SucceedingAllocationsKeepTheReserve) {
    EXPECT_EXIT(as_program([] {
                    take_reserve_block();
                    take_reserve_block();  // a second call keeps the one block
                    char* empty = new char[0];
                    delete[] empty;
                    std::vector<float> growing;
                    for (int i = 0; i < 100000; i++)
                        growing.push_back(static_cast<float>(i));
                    exit(has_reserve_block() && growing[99999] == 99999.0f ? 0 : 2);
                }),
                ExitedWithCode(0), "");
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer reports a failed new itself and aborts
TEST_F(Fatal, AFailedNewReleasesTheReserveAndIsOutOfMemory) {
    EXPECT_EXIT(as_program([] {
                    take_reserve_and_watch_it();
                    volatile size_t huge = SIZE_MAX / 4;
                    void* never = ::operator new(huge);  // a call, which no compiler leaves out
                    ::operator delete(never);
                }),
                ExitedWithCode(1), ::testing::StrEq(out_of_memory_text));
}

TEST_F(Fatal, AVectorThatCannotBeHadIsOutOfMemory) {
    EXPECT_EXIT(as_program([] {
                    take_reserve_and_watch_it();
                    volatile size_t huge = SIZE_MAX / 4 / sizeof(float);  // below max_size(), beyond any heap
                    std::vector<float> never(huge);
                    never[0] = 0.0f;
                }),
                ExitedWithCode(1), ::testing::StrEq(out_of_memory_text));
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
    {"x.y/prog", "prog"},  // a dot in a directory is no extension
    {"x.y\\prog", "prog"},
    {"C:PROG.EXE", "PROG"},  // drive prefix
    {"c:prog", "prog"},
    {"C:dir\\p.exe", "p"},  // the backslash wins over the drive prefix
    {"1:prog", "1:prog"},   // only a letter makes a drive prefix
    {":prog", ":prog"},
    {"C:", ""},
    {"verylongname.exe", "verylong"},
    {"123456789", "12345678"},
    {"12345678.9", "12345678"},
    {"abcdefg.x.y", "abcdefg."},  // the extension goes before the cut to 8
    {"HopField.Exe", "HopField"},
    {"   C:PROG.EXE", "PROG"},  // leading spaces skipped
    {"  prog", "prog"},
    {"\tprog", "\tprog"},  // only spaces are skipped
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
