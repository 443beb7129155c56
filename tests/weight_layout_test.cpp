// The weight file's layout: the upper triangle as one sequence, row by row,
// and the header line as the writer writes it.
#include "weight_layout.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Row i begins where row i - 1 ends, n - (i - 1) weights later, and every
// weight of a row is found in it, the first and the last above all.
TEST(WeightLayout, TriangleRowsFollowOneAnother) {
    for (int n : {1, 2, 3, 7, 64, 16383}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(triangle_start(n, 0), 0u);
        EXPECT_EQ(triangle_start(n, n), static_cast<size_t>(n) * static_cast<size_t>(n + 1) / 2);
        for (int i = 0; i<n; i += n> 100 ? 997 : 1) {
            const size_t start = triangle_start(n, i);
            ASSERT_EQ(triangle_start(n, i + 1) - start, static_cast<size_t>(n - i));
            ASSERT_EQ(triangle_row(n, start), i);
            ASSERT_EQ(triangle_row(n, triangle_start(n, i + 1) - 1), i);
        }
    }
}

TEST(WeightLayout, HeaderLineAsWritten) {
    char text[96];
    const int length = format_weight_header(Shape{26, 5, 5, true}, text, sizeof text);
    EXPECT_EQ(std::string(text, static_cast<size_t>(length)), "26 5 5 1\r\n");
    EXPECT_EQ(std::string(text, static_cast<size_t>(
                                    format_weight_header(Shape{16383, 16383, 1, false}, text, sizeof text))),
              "16383 16383 1 0\r\n");
}

}  // namespace
