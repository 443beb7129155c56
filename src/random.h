// The run's random source: a 32-bit linear congruential generator as a value.
#pragma once

#include <cstdint>

// state = state * random_multiplier + random_increment (mod 2^32); a draw is
// bits 16 to 30 of the new state.
constexpr uint32_t random_multiplier = 22695477u;
constexpr uint32_t random_increment = 1u;

// The draw the generator's state gives: its bits 16 to 30, 0..32767.
constexpr int16_t draw_of_state(uint32_t state) {
    return static_cast<int16_t>((state >> 16) & 0x7FFF);
}

struct Random {
    uint32_t state;  // upper 16 bits zero right after seeding
};

Random seed_random(uint16_t seed);   // a source whose state is seed
int16_t random_int(Random& random);  // the next draw, 0..32767
