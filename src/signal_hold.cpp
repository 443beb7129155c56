// The signals held back during the save.
#include "signal_hold.h"

#include <pthread.h>

// Whether the default action of a signal ends the process: all but those
// whose default is to be ignored, to stop or to continue; SIGKILL and
// SIGSTOP cannot be held back at all.
static bool ends_process_by_default(int number) {
    switch (number) {
    case SIGKILL:
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU: return false;
    default: return true;
    }
}

SignalHold hold_ending_signals() {
    SignalHold hold;
    sigemptyset(&hold.held);
    pthread_sigmask(SIG_SETMASK, nullptr, &hold.saved_mask);
    for (int number = 1; number <= SIGRTMAX; number++) {
        struct sigaction action;
        // The C library's own real-time signals answer no query.
        if (!ends_process_by_default(number) || sigaction(number, nullptr, &action) != 0)
            continue;
        const bool at_default = !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_DFL;
        if (at_default && !sigismember(&hold.saved_mask, number))
            sigaddset(&hold.held, number);
    }
    pthread_sigmask(SIG_BLOCK, &hold.held, nullptr);
    return hold;
}

bool ending_signal_arrived(const SignalHold& hold) {
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    for (int number = 1; number <= SIGRTMAX; number++)
        if (sigismember(&hold.held, number) == 1 && sigismember(&pending, number) == 1)
            return true;
    return false;
}

void release_signals(const SignalHold& hold) {
    pthread_sigmask(SIG_SETMASK, &hold.saved_mask, nullptr);
}
