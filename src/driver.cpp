// The run: the process-wide records and the fixed order of the phases.
#include "driver.h"

#include <cstdio>
#include <cstring>

#include "display.h"
#include "files.h"
#include "network.h"

Options options;
Network network;
int16_t screen_columns;
char program_name[9];

// The whole run draws from this one state, so the order of the calls decides which draw each gets.
static uint32_t random_state;

int run_engram(int count, char** words) {
    screen_columns = console_columns();
    take_reserve_block();
    set_program_name(count > 0 ? words[0] : "");
    parse_options(count, words);
    seed_random(clock_seed());
    if (!options.weight_file && !options.pattern_file)
        fatal_error("Missing weightfile or patternfile");
    if (options.weight_file)
        load_weights();
    if (options.pattern_file)
        load_patterns();
    // A weight file takes precedence: with both files given, the patterns are loaded but neither
    // recorded nor saved as weights.
    if (!options.weight_file) {
        store_patterns(options.correlation);
        save_weights();
    }
    set_initial_state();
    init_display();
    fputc('\n', stdout);
    print_energy();
    show_state();
    recall();
    end_display();
    print_energy();
    return 0;
}

// The name is the file-name part of the path without its extension, at
// most 8 characters: C:\BIN\PROG.EXE gives PROG, ..\a.b.c gives a.b.
void set_program_name(const char* path) {
    while (*path == ' ')
        path++;
    const char* name = path;
    for (const char* c = path; *c; c++)
        if (*c == '\\' || *c == '/')
            name = c + 1;
    // A drive prefix counts only when no slash was found: C:PROG.EXE gives PROG.
    if (name == path && path[0] && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        name = path + 2;
    size_t length = strlen(name);
    // The dot is sought in the name, not the path, so dots in directory names do not matter.
    if (const char* dot = strrchr(name, '.'))
        length = static_cast<size_t>(dot - name);
    if (length > 8)
        length = 8;
    memcpy(program_name, name, length);
    program_name[length] = '\0';
}

void seed_random(uint16_t seed) {
    random_state = seed;
}

int16_t random_int() {
    // The product wraps modulo 2^32, and the draw is bits 16 to 30. From seed 0 the states are 1
    // and 22695478, the draws 0 and 346.
    random_state = random_state * 22695477u + 1u;
    return static_cast<int16_t>((random_state >> 16) & 0x7FFF);
}
