// The run's random source: a 32-bit linear congruential generator as a value.
#pragma once

#include <cstdint>

struct Random {
    uint32_t state;  // upper 16 bits zero right after seeding
};

Random seed_random(uint16_t seed);   // a source whose state is seed
int16_t random_int(Random& random);  // the next draw, 0..32767
