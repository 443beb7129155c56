/*
 * Hands the command line to run_engram and returns its exit status.
 */
#include "driver.h"

int main(int argc, char** argv) {
    return run_engram(argc, argv);
}
