// The signals whose default action ends the process (with or without a core dump) and that
// a handler can catch: what the program puts right before it dies of one of them (the
// terminal's modes, a temporary file), after which it dies of that same signal. SIGKILL
// cannot be caught. SIGPIPE and SIGXFSZ are listed for completeness: the program ignores
// both from its start, so that a broken or full standard output ends nothing.
#pragma once

#include <signal.h>

constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                                  SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                                  SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                                  SIGPROF, SIGIO,   SIGPWR,    SIGSYS};

// Calls visit(signal) for each of kEndingSignals and each real-time signal (whose numbers
// are known only at run time).
template <typename Visit>
void forEachEndingSignal(Visit visit) {
    for (int signal : kEndingSignals) visit(signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) visit(signal);
}
