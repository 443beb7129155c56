// A network whose weights and states a test owns: the process-wide network
// record points at them, one picture row of n units, no bias unit.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "driver.h"

struct TestNetwork : ::testing::Test {
    std::vector<std::vector<float>> rows;  // rows[j][u] is W[j][u]
    std::vector<float*> row_pointers;
    std::vector<int16_t> states;

    // n x n zero weights and every state +1.
    void set_network(int n) {
        rows.assign(static_cast<size_t>(n), std::vector<float>(static_cast<size_t>(n), 0.0f));
        row_pointers.clear();
        for (auto& row : rows)
            row_pointers.push_back(row.data());
        states.assign(static_cast<size_t>(n), 1);
        network = {};
        network.units = static_cast<int16_t>(n);
        network.width = static_cast<int16_t>(n);
        network.height = 1;
        network.weights = row_pointers.data();
        network.state = states.data();
    }
    void TearDown() override { network = {}; }
};
