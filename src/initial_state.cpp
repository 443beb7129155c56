// The initial state: a test pattern, a seed file or all units inactive,
// then random noise and the bias unit.
#include <cstring>

#include "network.h"

static int16_t* allocate_units() {
    return static_cast<int16_t*>(allocate_block(sizeof(int16_t) * static_cast<size_t>(network.units)));
}

// Every unit starts inactive, so the bias entry is defined before the seed
// file fills the picture units.
void set_initial_state() {
    const int n = network.units;
    network.state = allocate_units();
    for (int i = 0; i < n; i++)
        network.state[i] = -1;
    if (options.test_label) {
        if (!options.pattern_file)
            fatal_error("Missing patternfile for \"%s\"", options.test_label);
        select_test_pattern(options.test_label);
    } else if (options.seed_file) {
        read_seed_file(options.seed_file);
    }
    // Every unit takes one draw, whatever the percentage.
    for (int i = 0; i < n; i++)
        if (random_int() % 100 < options.noise)
            network.state[i] = static_cast<int16_t>(-network.state[i]);
    if (network.no_mirror)
        network.state[n - 1] = 1;
    network.order = allocate_units();
    for (int i = 0; i < n; i++)
        network.order[i] = static_cast<int16_t>(i);
}

void select_test_pattern(const char* label) {
    for (int i = 0; i < pattern_table.count; i++) {
        const Pattern& pattern = pattern_table.records[i];
        if (strcmp(pattern.label, label) == 0) {
            for (int j = 0; j < network.units; j++)
                network.state[j] = static_cast<int16_t>(pattern.vector[j]);
            return;
        }
    }
    fatal_error("Testpattern \"%s\" not found", label);
}

// The seed file holds the picture rows alone: no header, no label. The bias
// unit is set afterwards.
void read_seed_file(const char* file_name) {
    FILE* file = open_data_file(file_name);
    const int width = network.width;
    for (int row = 0; row < network.height; row++) {
        int16_t* cells = network.state + row * width;
        read_picture_row(next_data_line(file, true, file_name), width, file_name,
                         [cells](int column, int value) { cells[column] = static_cast<int16_t>(value); });
    }
    fclose(file);
}
