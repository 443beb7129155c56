// Where the network's records meet: the shape's count of the units, and a
// matrix or state of another size refused before anything reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "as_program.h"
#include "fatal.h"
#include "matrix.h"
#include "network.h"
#include "recall.h"
#include "weight_file.h"

namespace {

using ::testing::ExitedWithCode;
using ::testing::StrEq;

struct Network : ::testing::Test {
    void SetUp() override { set_program_name("engram"); }
};

TEST_F(Network, RecordsOfTheShapesSizeGiveItsUnits) {
    const Shape shape = row_shape(4, true);
    const State state = state_of({1, -1, 1, -1, 1});
    EXPECT_EQ(network_units(shape, zero_matrix(5)), 5);
    EXPECT_EQ(network_units(shape, zero_matrix(5), state), 5);
}

TEST_F(Network, RefusesRecordsOfAnotherSize) {
    const Shape shape = row_shape(3);
    WeightMatrix short_values = zero_matrix(3);
    short_values.values.pop_back();
    State short_order = state_of({1, 1, 1});
    short_order.order.pop_back();
    EXPECT_EXIT(as_program([&] { network_units(shape, zero_matrix(4)); }), ExitedWithCode(1),
                StrEq("\nError engram: A weight matrix of 16 weights for a network of 3 units\n\n"));
    EXPECT_EXIT(as_program([&] { network_units(shape, short_values); }), ExitedWithCode(1),
                StrEq("\nError engram: A weight matrix of 8 weights for a network of 3 units\n\n"));
    EXPECT_EXIT(
        as_program([&] {
            network_units(shape, zero_matrix(3), state_of({1, 1}));
        }),
        ExitedWithCode(1),
        StrEq("\nError engram: A state of 2 units and 2 places in order for a network of 3 units\n\n"));
    EXPECT_EXIT(
        as_program([&] { network_units(shape, zero_matrix(3), short_order); }), ExitedWithCode(1),
        StrEq("\nError engram: A state of 3 units and 2 places in order for a network of 3 units\n\n"));
}

// The phases that take a matrix with a shape check them before any block
// is read or any file opened.
TEST_F(Network, ThePhasesRefuseAMatrixOfAnotherSize) {
    const std::string message = "\nError engram: A weight matrix of 16 weights for a network of 3 units\n\n";
    const State state = state_of({1, 1, 1});
    EXPECT_EXIT(as_program([&] { print_energy(zero_matrix(4), row_shape(3), state, 1, stdout); }),
                ExitedWithCode(1), StrEq(message));
    EXPECT_EXIT(as_program([&] { save_weights(zero_matrix(4), row_shape(3), 1, stdout); }), ExitedWithCode(1),
                StrEq(message));
}

}  // namespace
