// Holding back, around the program's save of the weights, the signals that
// would end the process half-way: one that arrives is seen by
// ending_signal_arrived, the save gives up and removes its temporary file,
// and release_signals then lets the signal end the process as it would have.
#pragma once

#include <signal.h>

struct SignalHold {
    sigset_t held;        // the signals held back here
    sigset_t saved_mask;  // the calling thread's mask before
};

// Blocks in the calling thread (and so in the threads it starts) every
// signal whose default action ends the process and that is at its default:
// a signal the caller ignores stays ignored, one it already blocks stays its own.
SignalHold hold_ending_signals();

// True once a signal held back here is pending.
bool ending_signal_arrived(const SignalHold& hold);

// Restores the mask: a signal that arrived meanwhile now takes its default
// action and ends the process.
void release_signals(const SignalHold& hold);
