/*
 * Builds matrices, shapes and states by filling their structs directly, starting each matrix from
 * zeros.
 */
#include "matrix.h"

WeightMatrix matrix_of(const std::vector<std::vector<float>>& rows) {
    WeightMatrix weights = zero_matrix(static_cast<int>(rows.size()));
    for (size_t k = 0; k < rows.size(); k++)
        for (size_t l = 0; l < rows.size(); l++)
            weight_row(weights, static_cast<int>(k))[l] = rows[k][l];
    return weights;
}

WeightMatrix zero_matrix(int n) {
    // Widening n before multiplying keeps the element count out of int arithmetic.
    return WeightMatrix{n, WeightValues(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0f)};
}

// Bias adds a unit but no picture cell: width 4 gives 5 units.
Shape row_shape(int width, bool bias) {
    return Shape{static_cast<int16_t>(width + (bias ? 1 : 0)), static_cast<int16_t>(width), 1, bias};
}

State state_of(const std::vector<int16_t>& values) {
    State state{values, {}};
    for (size_t i = 0; i < values.size(); i++)
        state.order.push_back(static_cast<int16_t>(i));
    return state;
}
