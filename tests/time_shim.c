/* Pins the clock for whole-program tests: preloaded into engram, this
 * time() returns the decimal value of ENGRAM_FAKE_TIME (0 when unset),
 * so the random seed, and with it every noise flip and shuffle, is fixed. */
#include <stdlib.h>
#include <time.h>

time_t time(time_t* result) {
    const char* text = getenv("ENGRAM_FAKE_TIME");
    time_t now = text ? (time_t)strtoll(text, NULL, 10) : 0;
    if (result)
        *result = now;
    return now;
}
