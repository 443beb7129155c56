// The pattern table as load_patterns fills it from generated pattern files:
// vectors in row-major order with the bias element, growth in steps of 64
// records, and the 4,033rd pattern that no block can hold.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "files.h"

namespace {

using ::testing::Eq;
using ::testing::ExitedWithCode;

// Runs load_patterns on small text files and checks what it leaves in the globals pattern_table
// and network. The loader takes no arguments: it finds its input through options.pattern_file, so
// each test writes that file first, sets any network flag it needs, then calls the loader. Because
// the state is global, the fixture resets it before every test and gives each one its own
// temporary directory.
class LoadPatterns : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, since mkdtemp replaces the X's in place; the directory name is read
        // from it only afterwards.
        char pattern[] = "/tmp/engram-pattern-table-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        path_ = directory_ + "/patterns.txt";
        options = {};
        network = {};
        pattern_table = {};
        line_number = 0;
        set_program_name("engram");
        // Must follow the reset of options above, which would otherwise wipe the path.
        options.pattern_file = copy_string(path_.c_str());
    }
    void TearDown() override {
        // The file goes first: rmdir removes only an empty directory.
        remove(path_.c_str());
        rmdir(directory_.c_str());
    }

    void write(const std::string& text) {
        FILE* out = fopen(path_.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        fwrite(text.data(), 1, text.size(), out);
        fclose(out);
    }

    // A 1x1 pattern file of count patterns P0, P1, ...: even ones active.
    void write_patterns(int count) {
        std::string text = "1 1\n";
        for (int i = 0; i < count; i++)
            text += "P" + std::to_string(i) + (i % 2 ? "\n-\n" : "\n+\n");
        write(text);
    }

    void expect_patterns(int count) {
        // Stops here on a wrong count, so the loop never indexes past the loaded records.
        ASSERT_EQ(pattern_table.count, count);
        for (int i = 0; i < count; i++) {
            const Pattern& p = pattern_table.records[i];
            EXPECT_STREQ(p.label, ("P" + std::to_string(i)).c_str());
            EXPECT_EQ(p.vector[0], i % 2 ? -1.0f : 1.0f) << "pattern " << i;
            EXPECT_NE(p.residual, nullptr);
            EXPECT_NE(p.residual, p.vector);
        }
    }

    std::string directory_;
    std::string path_;
};

TEST_F(LoadPatterns, LoadsVectorsInRowMajorOrderWithTheBiasElement) {
    write("2 2\nA\n+-\n-+\nB\n1 1\n0 0\n");
    // Adds the bias element: 2 x 2 + 1 = 5 units, the last element of each vector being 1.
    network.no_mirror = 1;
    load_patterns();
    EXPECT_EQ(network.width, 2);
    EXPECT_EQ(network.height, 2);
    EXPECT_EQ(network.units, 5);
    ASSERT_EQ(pattern_table.count, 2);
    const float a[] = {1, -1, -1, 1, 1};
    // B tells the orders apart: column by column it would begin 1, -1, 1, -1, while A reads the
    // same both ways.
    const float b[] = {1, 1, -1, -1, 1};
    EXPECT_STREQ(pattern_table.records[0].label, "A");
    EXPECT_STREQ(pattern_table.records[1].label, "B");
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(pattern_table.records[0].vector[i], a[i]) << "element " << i;
        EXPECT_EQ(pattern_table.records[1].vector[i], b[i]) << "element " << i;
    }
}

TEST_F(LoadPatterns, HeaderAloneGivesAnEmptyTable) {
    write("3 2\n# nothing more\n");
    load_patterns();
    EXPECT_EQ(pattern_table.count, 0);
    EXPECT_EQ(network.units, 6);
}

TEST_F(LoadPatterns, The64thPatternFitsTheFirstBlock) {
    write_patterns(64);
    load_patterns();
    EXPECT_EQ(pattern_table.capacity, 64);
    expect_patterns(64);
}

TEST_F(LoadPatterns, The65thPatternGrowsTheTableTo128KeepingTheRecords) {
    write_patterns(65);
    load_patterns();
    EXPECT_EQ(pattern_table.capacity, 128);
    expect_patterns(65);
}

TEST_F(LoadPatterns, Holds4032Patterns) {
    write_patterns(4032);
    load_patterns();
    EXPECT_EQ(pattern_table.capacity, 4032);
    expect_patterns(4032);
}

TEST_F(LoadPatterns, The4033rdPatternRunsOutOfMemory) {
    // 63 steps of 64 hold 4032, so one more pattern needs a 64th step. EXPECT_EXIT runs the load
    // in a child process, so the exit spares the test run.
    write_patterns(4033);
    EXPECT_EXIT(load_patterns(), ExitedWithCode(1), Eq(std::string("\nError engram: Out of memory!\n\n")));
}

}  // namespace
