// The pattern table as load_patterns fills it from generated pattern files:
// vectors in row-major order with the bias element, growth in steps of 64
// records, and the 4,033rd pattern that no block can hold.
#include <gtest/gtest.h>

#include <string>

#include "as_program.h"
#include "fatal.h"
#include "network.h"
#include "pattern_file.h"
#include "temp_dir.h"

namespace {

using ::testing::Eq;
using ::testing::ExitedWithCode;

class LoadPatterns : public ::testing::Test {
protected:
    void SetUp() override {
        set_program_name("engram");
        dir_ = make_temp_dir();
    }
    void TearDown() override { remove_temp_dir(dir_); }

    void write(const std::string& text) { path_ = write_file(dir_, "patterns.txt", text); }

    // A 1x1 pattern file of count patterns P0, P1, ...: even ones active.
    void write_patterns(int count) {
        std::string text = "1 1\n";
        for (int i = 0; i < count; i++)
            text += "P" + std::to_string(i) + (i % 2 ? "\n-\n" : "\n+\n");
        write(text);
    }

    PatternTable load() { return load_patterns(path_.c_str(), shape, false); }

    static void expect_patterns(const PatternTable& table, int count) {
        ASSERT_EQ(table.records.size(), static_cast<size_t>(count));
        for (int i = 0; i < count; i++) {
            const Pattern& p = table.records[static_cast<size_t>(i)];
            EXPECT_EQ(p.label, "P" + std::to_string(i));
            ASSERT_EQ(p.vector.size(), 1u) << "pattern " << i;
            EXPECT_EQ(p.vector[0], i % 2 ? -1.0f : 1.0f) << "pattern " << i;
        }
    }

    TempDir dir_;
    std::string path_;
    Shape shape{};
};

TEST_F(LoadPatterns, LoadsVectorsInRowMajorOrderWithTheBiasElement) {
    write("2 2\nA\n+-\n-+\nB\n1 1\n0 0\n");
    shape.no_mirror = true;
    const PatternTable table = load();
    EXPECT_EQ(shape.width, 2);
    EXPECT_EQ(shape.height, 2);
    EXPECT_EQ(shape.units, 5);
    ASSERT_EQ(table.records.size(), 2u);
    const float a[] = {1, -1, -1, 1, 1};
    const float b[] = {1, 1, -1, -1, 1};
    EXPECT_EQ(table.records[0].label, "A");
    EXPECT_EQ(table.records[1].label, "B");
    ASSERT_EQ(table.records[0].vector.size(), 5u);
    ASSERT_EQ(table.records[1].vector.size(), 5u);
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(table.records[0].vector[i], a[i]) << "element " << i;
        EXPECT_EQ(table.records[1].vector[i], b[i]) << "element " << i;
    }
}

TEST_F(LoadPatterns, HeaderAloneGivesAnEmptyTable) {
    write("3 2\n# nothing more\n");
    const PatternTable table = load();
    EXPECT_TRUE(table.records.empty());
    EXPECT_EQ(shape.units, 6);
}

struct CapacityCase {
    int patterns;
    int capacity;
};

// The table grows by 64 records at a time, keeping the records it has, up to
// 4,032 (63 steps).
const CapacityCase capacity_cases[] = {
    {64, 64},      // the 64th pattern fits the first step
    {65, 128},     // the 65th grows the table to 128
    {4032, 4032},  // the largest table
};

TEST_F(LoadPatterns, GrowsInStepsOf64KeepingTheRecords) {
    for (const CapacityCase& c : capacity_cases) {
        SCOPED_TRACE("patterns " + std::to_string(c.patterns));
        write_patterns(c.patterns);
        const PatternTable table = load();
        EXPECT_EQ(table.capacity, c.capacity);
        expect_patterns(table, c.patterns);
    }
}

TEST_F(LoadPatterns, The4033rdPatternRunsOutOfMemory) {
    write_patterns(4033);
    EXPECT_EXIT(as_program([&] { load(); }), ExitedWithCode(1),
                Eq(std::string("\nError engram: Out of memory!\n\n")));
}

}  // namespace
