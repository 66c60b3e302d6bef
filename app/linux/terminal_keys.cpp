// Escape from standard input. On a terminal the line discipline is switched to
// non-canonical input without echo for the time of playback (signal keys keep working),
// and every way out of the process puts the terminal back as it was found: the normal end,
// the signals that kill, and Ctrl-Z, after which `fg` brings the playback mode back.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "app/linux/escape_sequence.h"
#include "app/platform.h"

namespace {

constexpr int kInput = STDIN_FILENO;
// Signals whose default action ends the process: the terminal is restored, then the
// process dies of the signal as it would have without us.
constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kReadBytes = 4096;
// A bound on what one poll reads, so that endless input (a pipe from `yes`) cannot hold
// the poll loop.
constexpr int kMaxReadsPerPoll = 16;

// Shared with the signal handlers, so plain globals; the modes are set before any handler
// is installed and only read after.
termios foundMode;
termios playbackMode;
std::atomic<bool> playbackModeOn{false};

bool inForeground() { return ::tcgetpgrp(kInput) == ::getpgrp(); }

// Only the foreground may change the terminal; from the background the attempt would
// stop the process (SIGTTOU).
void applyPlaybackMode() {
    if (inForeground() && ::tcsetattr(kInput, TCSANOW, &playbackMode) == 0) {
        playbackModeOn.store(true);
    }
}

void restoreFoundMode() {
    if (playbackModeOn.exchange(false)) ::tcsetattr(kInput, TCSANOW, &foundMode);
}

void setHandler(int signal, void (*handler)(int), struct sigaction* previous = nullptr) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, previous);
}

void onFatalSignal(int signal) {
    restoreFoundMode();
    ::signal(signal, SIG_DFL);
    ::raise(signal);  // taken as soon as the handler returns and unblocks it
}

void onStop(int) {
    int savedErrno = errno;
    restoreFoundMode();
    // Stop for real: the default action, with the signal unblocked inside its handler.
    ::signal(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    ::raise(SIGTSTP);
    // Continued: onContinue has put the playback mode back if we are in the foreground.
    setHandler(SIGTSTP, onStop);
    errno = savedErrno;
}

void onContinue(int) {
    int savedErrno = errno;
    applyPlaybackMode();
    errno = savedErrno;
}

// The signals handled here, with what was in place before. A signal that was ignored
// stays ignored: a job started with it ignored (nohup, a background job) must keep that.
// SIGCONT is the exception: it continues the process whatever its handler.
struct SavedHandlers {
    static constexpr int kCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]) + 2;
    int signals[kCount];
    struct sigaction previous[kCount];
    int installed = 0;

    void install(int signal, void (*handler)(int)) {
        struct sigaction current {};
        ::sigaction(signal, nullptr, &current);
        if (current.sa_handler == SIG_IGN && signal != SIGCONT) return;
        signals[installed] = signal;
        setHandler(signal, handler, &previous[installed]);
        ++installed;
    }

    void restore() {
        for (int i = 0; i < installed; ++i) ::sigaction(signals[i], &previous[i], nullptr);
        installed = 0;
    }

    sigset_t set() const {
        sigset_t all;
        sigemptyset(&all);
        for (int i = 0; i < installed; ++i) sigaddset(&all, signals[i]);
        return all;
    }
};

class TerminalEscapeKey : public EscapeKey {
public:
    TerminalEscapeKey() : terminal_(::tcgetattr(kInput, &foundMode) == 0) {
        if (!terminal_) return;
        playbackMode = foundMode;
        playbackMode.c_lflag &= ~(ICANON | ECHO);  // ISIG stays: Ctrl-C still interrupts
        playbackMode.c_cc[VMIN] = 0;               // a read returns at once, even empty
        playbackMode.c_cc[VTIME] = 0;
        for (int signal : kFatalSignals) handlers_.install(signal, onFatalSignal);
        handlers_.install(SIGTSTP, onStop);
        handlers_.install(SIGCONT, onContinue);
        applyPlaybackMode();
    }

    ~TerminalEscapeKey() override {
        if (!terminal_) return;
        // No handler may run between putting the old handlers back and the restore.
        sigset_t handled = handlers_.set();
        sigset_t previousMask;
        ::pthread_sigmask(SIG_BLOCK, &handled, &previousMask);
        handlers_.restore();
        restoreFoundMode();
        ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    }

    bool pressed() override {
        // Reading the terminal from the background would stop the process (SIGTTIN).
        if (ended_ || (terminal_ && !inForeground())) return false;
        bool escape = false;
        char bytes[kReadBytes];
        for (int i = 0; i < kMaxReadsPerPoll; ++i) {
            pollfd waiting{kInput, POLLIN, 0};
            if (::poll(&waiting, 1, 0) <= 0) break;
            ssize_t count = ::read(kInput, bytes, sizeof bytes);
            if (count > 0) {
                escape = escape || hasLoneEscape(bytes, static_cast<size_t>(count));
                continue;
            }
            // End of a pipe or file, or an input that cannot be read: never asked again.
            // On a terminal an empty read only means nothing is waiting.
            if (count < 0 ? errno != EINTR : !terminal_) ended_ = true;
            break;
        }
        return escape;
    }

private:
    bool terminal_;
    bool ended_ = false;
    SavedHandlers handlers_;
};

}  // namespace

std::unique_ptr<EscapeKey> openEscapeKey() { return std::make_unique<TerminalEscapeKey>(); }
