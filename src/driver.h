// The run driver: the process-wide records, the random source, the command
// line, fatal errors and memory blocks.
#pragma once

#include <cstddef>
#include <cstdint>

using Extended = long double;  // x87 extended: 64-bit significand on x86-64 gcc

constexpr int16_t max_units = 16383;    // one weight row of floats fills a 65,535-byte block
constexpr int16_t max_patterns = 4032;  // 63 table steps of 64 records

struct Options {
    char* pattern_file;  // -p, or null
    char* weight_file;   // -w, or null
    char* seed_file;     // -s, or null
    char* test_label;    // -t, or null
    int16_t noise;       // -n, percent 0..100
    bool correlation;    // -c: correlation recording instead of projection
};

using WeightMatrix = float**;  // units rows of units weights; W[k][l] is row k, column l
using StateVector = int16_t*;  // units states, each +1 or -1
using UpdateOrder = int16_t*;  // a permutation of 0..units-1

struct Network {
    int16_t units;         // 1..16383: width * height, plus the bias unit (last) in no-mirror mode
    int16_t width;         // picture width in cells, >= 1
    int16_t height;        // picture height in rows, >= 1
    int16_t no_mirror;     // 1: the last unit is the bias unit, held at +1
    WeightMatrix weights;  // learned or loaded
    StateVector state;     // current state during recall
    UpdateOrder order;     // shuffled before every recall pass
};

extern Options options;
extern Network network;
extern int16_t screen_columns;  // console width, 0..255
extern char program_name[9];    // up to 8 characters, for messages
extern void* reserve_block;     // 1024 bytes held back until an allocation fails

// The whole run; returns the exit status of a complete run (0).
int run_engram(int count, char** words);

void set_program_name(const char* path);
void seed_random(uint16_t seed);
int16_t random_int();  // 0..32767, from a 32-bit linear congruential state

void parse_options(int count, char** words);       // fills options and network.no_mirror
char* option_argument(int count, char** words, int& index);
[[noreturn]] void print_usage();

[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void* allocate_block(size_t size);  // never returns null: size 0 or no memory is fatal
void* resize_block(void* block, size_t size);
void release_block(void* block);
char* copy_string(const char* text);  // null gives the empty text
void take_reserve_block();

// The six blank characters of the data files and the noise value.
inline bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The only calls into the operating system besides stdio and the heap.
int16_t console_columns();  // width of the text console, 80 when there is none
uint16_t clock_seed();      // low 16 bits of the calendar time in seconds
