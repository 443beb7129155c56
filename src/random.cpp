// state = state * 22695477 + 1 (mod 2^32); a draw is bits 16 to 30.
#include "random.h"

Random seed_random(uint16_t seed) {
    return Random{seed};
}

int16_t random_int(Random& random) {
    random.state = random.state * random_multiplier + random_increment;
    return draw_of_state(random.state);
}
