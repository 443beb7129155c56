// The signals held back around the save: those at their default action that
// would end the process wait until released, and then end it; a signal the
// caller ignores or blocks is left as the caller set it.
#include "as_program.h"
#include "signal_hold.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

namespace {

TEST(SignalHold, HoldsAnEndingSignalUntilReleased) {
    EXPECT_EXIT(as_program([&] {
                    {
                        const SignalHold hold = hold_ending_signals();
                        if (ending_signal_arrived(hold))
                            _exit(2);
                        raise(SIGUSR1);
                        if (!ending_signal_arrived(hold))
                            _exit(3);
                        release_signals(hold);
                        _exit(4);  // not reached: SIGUSR1 ends the process
                    }
                }),
                ::testing::KilledBySignal(SIGUSR1), "");
}

TEST(SignalHold, LeavesIgnoredAndBlockedSignalsAndNonEndingOnesAlone) {
    EXPECT_EXIT(as_program([&] {
                    {
                        signal(SIGHUP, SIG_IGN);
                        sigset_t blocked;
                        sigemptyset(&blocked);
                        sigaddset(&blocked, SIGTERM);
                        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
                        raise(SIGTERM);  // pending since before: the caller's
                        const SignalHold hold = hold_ending_signals();
                        if (sigismember(&hold.held, SIGHUP) || sigismember(&hold.held, SIGTERM) ||
                            sigismember(&hold.held, SIGCHLD) || sigismember(&hold.held, SIGTSTP) ||
                            !sigismember(&hold.held, SIGINT) || !sigismember(&hold.held, SIGQUIT) ||
                            !sigismember(&hold.held, SIGRTMIN))
                            _exit(2);
                        raise(SIGHUP);
                        raise(SIGCHLD);
                        if (ending_signal_arrived(hold))
                            _exit(3);
                        release_signals(hold);
                        sigset_t mask;
                        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
                        _exit(sigismember(&mask, SIGTERM) && !sigismember(&mask, SIGINT) ? 0 : 4);
                    }
                }),
                ::testing::ExitedWithCode(0), "");
}

}  // namespace
