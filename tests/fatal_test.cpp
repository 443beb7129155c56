// Fatal errors and memory blocks: the one framing of every message, and
// "Out of memory!" for every way the heap can say no.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "driver.h"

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

TEST_F(Fatal, ZeroByteBlocksAreOutOfMemory) {
    EXPECT_EXIT(allocate_block(0), ExitedWithCode(1), ::testing::StrEq(out_of_memory));
    EXPECT_EXIT(resize_block(allocate_block(16), 0), ExitedWithCode(1), ::testing::StrEq(out_of_memory));
}

TEST_F(Fatal, AnExhaustedHeapIsOutOfMemory) {
    take_reserve_block();
    ASSERT_NE(reserve_block, nullptr);
    // The sanitizer build warns of the failed request before the message.
    EXPECT_EXIT(allocate_block(SIZE_MAX / 2), ExitedWithCode(1), ::testing::EndsWith(out_of_memory));
    EXPECT_EXIT(resize_block(nullptr, SIZE_MAX / 2), ExitedWithCode(1), ::testing::EndsWith(out_of_memory));
}

TEST_F(Fatal, ResizeKeepsTheContentsAndAcceptsNoBlock) {
    char* block = static_cast<char*>(resize_block(nullptr, 4));
    memcpy(block, "abc", 4);
    block = static_cast<char*>(resize_block(block, 4096));
    EXPECT_STREQ(block, "abc");
    release_block(block);
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer reports a failed new itself
TEST_F(Fatal, AFailedLibraryAllocationIsOutOfMemory) {
    take_reserve_block();
    EXPECT_EXIT(
        {
            volatile size_t huge = SIZE_MAX / 4;
            char* never = new char[huge];
            never[0] = 0;
        },
        ExitedWithCode(1), ::testing::StrEq(out_of_memory));
}
#endif

}  // namespace
