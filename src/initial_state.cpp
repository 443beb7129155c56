// The initial state: a test pattern, a seed file or all units inactive,
// then random noise and the bias unit.
#include "initial_state.h"

#include "fatal.h"
#include "line_reader.h"

// Every unit of state from the first pattern labelled label, or the end of the run.
static void select_test_pattern(State& state, const PatternTable& table, const char* label) {
    for (const Pattern& pattern : table.records) {
        if (pattern.label == label) {
            for (size_t j = 0; j < state.values.size(); j++)
                state.values[j] = static_cast<int16_t>(pattern.vector[j]);
            return;
        }
    }
    fatal_error("Testpattern \"%s\" not found", label);
}

// The seed file holds the picture rows alone: no header, no label. The bias
// unit is set afterwards.
void read_seed_file(State& state, const char* file_name, const Shape& shape) {
    LineReader reader;
    open_data_file(reader, file_name);
    const int width = shape.width;
    for (int row = 0; row < shape.height; row++) {
        int16_t* cells = state.values.data() + row * width;
        read_picture_row(next_data_line(reader, true), width, reader,
                         [cells](int column, int value) { cells[column] = static_cast<int16_t>(value); });
    }
    close_data_file(reader);
}

// Every unit starts inactive, so the bias entry is defined before the seed
// file fills the picture units.
State set_initial_state(const Options& options, const Shape& shape, const PatternTable& table,
                        Random& random) {
    const int n = shape.units;
    State state;
    state.values.assign(static_cast<size_t>(n), -1);
    if (options.test_label) {
        if (!options.pattern_file)
            fatal_error("Missing patternfile for \"%s\"", options.test_label->c_str());
        select_test_pattern(state, table, options.test_label->c_str());
    } else if (options.seed_file) {
        read_seed_file(state, options.seed_file->c_str(), shape);
    }
    finish_initial_state(state, shape, options.noise, random);
    return state;
}

// Every unit takes one draw, whatever the percentage.
void finish_initial_state(State& state, const Shape& shape, int noise, Random& random) {
    const int n = shape.units;
    for (int16_t& unit : state.values)
        if (random_int(random) % 100 < noise)
            unit = static_cast<int16_t>(-unit);
    if (shape.no_mirror)
        state.values[static_cast<size_t>(n - 1)] = 1;
    state.order.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        state.order[static_cast<size_t>(i)] = static_cast<int16_t>(i);
}
