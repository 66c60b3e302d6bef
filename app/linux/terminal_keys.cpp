// Escape from standard input. While the program is the terminal's foreground job, the line
// discipline is switched to non-canonical input without echo (signal keys keep working);
// whenever it is not, the terminal is left to whoever has it and is not read. Every way out
// of the process, and every stop, puts the terminal back as it was found: the normal end,
// each signal that kills or stops; `fg`, with or without SIGCONT, brings the playback mode
// back. A terminal that is not the program's controlling terminal (`setsid -w pelloquin`
// typed in one) is no job's: it is always read, and playback takes its interrupt and quit
// keys (Ctrl-C, Ctrl-\) itself, which the terminal would send to another session's job.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "app/linux/ending_signals.h"
#include "app/linux/escape_sequence.h"
#include "app/platform.h"

namespace {

constexpr int kInput = STDIN_FILENO;
// Signals that stop the process: from the keyboard, and for touching the terminal from
// the background.
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr size_t kReadBytes = 4096;
// A bound on what one poll reads, so that endless input (a pipe from `yes`) cannot hold
// the poll loop.
constexpr int kMaxReadsPerPoll = 16;
// A terminal sends a key's sequence in one piece; an Escape byte that nothing follows for
// this long was the Escape key. Short enough to leave Escape prompt, long enough for the
// rest of a sequence cut off by a read or a slow line.
constexpr int64_t kLoneEscapeWaitMs = 30;

// Whether the terminal is in the playback mode, set up by us: shared with the signal
// handlers, which run on any thread. Taking marks a change of mode under way; Ending, that a
// signal is ending the process: the terminal is given back for good, and no other thread may
// take it again in the moment before the process is gone.
enum ModeState : int { kFoundMode, kTaking, kPlaybackMode, kEnding };
std::atomic<int> modeState{kFoundMode};
termios foundMode;  // what the terminal was when the program last got it
termios playbackMode;
// Whether the terminal is not the controlling terminal of this process: its foreground
// group is then none of ours to wait for, and its signal keys reach us only as bytes. Set
// once, before any handler is installed.
bool foreignTerminal = false;

bool inForeground() { return foreignTerminal || ::tcgetpgrp(kInput) == ::getpgrp(); }

// Only the foreground may change the terminal (from the background the attempt would stop
// the process). The mode found is read afresh each time: what the shell hands over with
// `fg` is what it wants back. Async-signal-safe.
void takeTerminal() {
    int expected = kFoundMode;
    if (!inForeground() || !modeState.compare_exchange_strong(expected, kTaking)) return;
    if (::tcgetattr(kInput, &foundMode) != 0) {
        modeState.store(kFoundMode);
        return;
    }
    playbackMode = foundMode;
    playbackMode.c_lflag &= ~(ICANON | ECHO);  // ISIG stays: Ctrl-C still interrupts
    if (foreignTerminal) playbackMode.c_lflag &= ~ISIG;  // the keys come to us as bytes
    playbackMode.c_cc[VMIN] = 0;               // a read returns at once, even empty
    playbackMode.c_cc[VTIME] = 0;
    modeState.store(::tcsetattr(kInput, TCSANOW, &playbackMode) == 0 ? kPlaybackMode
                                                                       : kFoundMode);
}

// Puts the found mode back, if the terminal is still ours to change. A change of mode under
// way on another thread is waited for: it ends within microseconds, and its mode must not
// be set after ours. Async-signal-safe.
void giveTerminalBack(ModeState next = kFoundMode) {
    int state = modeState.load();
    while (state == kTaking || !modeState.compare_exchange_weak(state, next)) {
        state = modeState.load();
    }
    if (state == kPlaybackMode && inForeground()) ::tcsetattr(kInput, TCSANOW, &foundMode);
}

// The terminal has gone to another job without our stop: it is theirs, not ours to restore.
void forgetTerminal() {
    int expected = kPlaybackMode;
    modeState.compare_exchange_strong(expected, kFoundMode);
}

// No other signal is taken while a handler runs: one that changes the terminal's mode must
// not be cut into by one that waits for that change to end.
void setHandler(int signal, void (*handler)(int), struct sigaction* previous = nullptr) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    ::sigaction(signal, &action, previous);
}

// Takes the default action of signal, which is blocked while its handler runs.
void actAsDefault(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, signal);
    ::raise(signal);
    ::pthread_sigmask(SIG_UNBLOCK, &just, nullptr);  // taken here
}

void onEndingSignal(int signal) {
    giveTerminalBack(kEnding);
    actAsDefault(signal);  // does not return
}

void onStop(int signal) {
    int savedErrno = errno;
    giveTerminalBack();
    actAsDefault(signal);  // stops until continued
    setHandler(signal, onStop);
    errno = savedErrno;
}

void onContinue(int) {
    int savedErrno = errno;
    takeTerminal();
    errno = savedErrno;
}

// The signals handled here, with what was in place before. A signal that was ignored
// stays ignored: a job started with it ignored (nohup, a background job) must keep that.
// SIGCONT is the exception: it continues the process whatever its handler.
struct SavedHandlers {
    struct sigaction previous[NSIG];
    bool saved[NSIG] = {};

    void install(int signal, void (*handler)(int)) {
        struct sigaction current {};
        ::sigaction(signal, nullptr, &current);
        if (current.sa_handler == SIG_IGN && signal != SIGCONT) return;
        setHandler(signal, handler, &previous[signal]);
        saved[signal] = true;
    }

    void installAll() {
        // The terminal is restored, then the process dies of the signal as it would have
        // without us.
        forEachEndingSignal([this](int signal) { install(signal, onEndingSignal); });
        for (int signal : kStopSignals) install(signal, onStop);
        install(SIGCONT, onContinue);
    }

    void restore() {
        for (int signal = 1; signal < NSIG; ++signal) {
            if (saved[signal]) ::sigaction(signal, &previous[signal], nullptr);
            saved[signal] = false;
        }
    }

    sigset_t set() const {
        sigset_t all;
        sigemptyset(&all);
        for (int signal = 1; signal < NSIG; ++signal) {
            if (saved[signal]) sigaddset(&all, signal);
        }
        return all;
    }
};

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

class TerminalEscapeKey : public EscapeKey {
public:
    TerminalEscapeKey() : terminal_(::isatty(kInput) == 1) {
        if (!terminal_) return;
        // Asked of a terminal that is not its controlling one, a process gets ENOTTY.
        foreignTerminal = ::tcgetpgrp(kInput) < 0 && errno == ENOTTY;
        handlers_.installAll();
        followForeground();
    }

    ~TerminalEscapeKey() override {
        if (!terminal_) return;
        // No handler may run between putting the old handlers back and the restore.
        sigset_t handled = handlers_.set();
        sigset_t previousMask;
        ::pthread_sigmask(SIG_BLOCK, &handled, &previousMask);
        handlers_.restore();
        giveTerminalBack();
        ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    }

    bool pressed() override {
        if (ended_) return false;
        // Reading the terminal from the background would stop the process (SIGTTIN).
        if (terminal_ && !followForeground()) return false;
        if (readWaiting()) return false;  // judged once all that has come is read
        // On a terminal a pause tells Escape from the start of a sequence. A pipe or a file
        // has no pauses that mean anything: there an Escape byte that ends what has come
        // so far (or the input) is Escape.
        return escapeStandsAlone(reader_, nowMs(), terminal_ ? kLoneEscapeWaitMs : 0);
    }

private:
    // Takes the terminal when the program is the foreground job again (after `fg`, which
    // sends no SIGCONT to a job already running), and lets it go when it is not. True in
    // the foreground.
    bool followForeground() {
        if (!inForeground()) {
            forgetTerminal();
            return false;
        }
        if (modeState.load() == kFoundMode) {
            // The main thread's own handlers must not run while it changes the mode.
            sigset_t handled = handlers_.set();
            sigset_t previousMask;
            ::pthread_sigmask(SIG_BLOCK, &handled, &previousMask);
            takeTerminal();
            ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        }
        return true;
    }

    // Reads what is waiting; true when more is waiting than one poll reads.
    bool readWaiting() {
        char bytes[kReadBytes];
        for (int i = 0; i < kMaxReadsPerPoll; ++i) {
            pollfd waiting{kInput, POLLIN, 0};
            if (::poll(&waiting, 1, 0) <= 0) return false;
            ssize_t count = ::read(kInput, bytes, sizeof bytes);
            if (count > 0) {
                if (foreignTerminal) actOnSignalKeys(bytes, static_cast<size_t>(count));
                readKeys(reader_, bytes, static_cast<size_t>(count), nowMs());
                continue;
            }
            // End of a pipe or file, or an input that cannot be read: never asked again.
            // On a terminal an empty read only means nothing is waiting.
            if (count < 0 ? errno != EINTR : !terminal_) ended_ = true;
            return false;
        }
        return true;
    }

    // Ctrl-C and Ctrl-\ (the terminal's own interrupt and quit characters) read as bytes: the
    // signals the terminal would have sent, which restore it and end the process.
    static void actOnSignalKeys(const char* bytes, size_t count) {
        const cc_t interrupt = playbackMode.c_cc[VINTR], quit = playbackMode.c_cc[VQUIT];
        for (const char* byte = bytes; byte != bytes + count; ++byte) {
            cc_t key = static_cast<cc_t>(*byte);
            if (key == _POSIX_VDISABLE) continue;
            if (key == interrupt) ::raise(SIGINT);
            if (key == quit) ::raise(SIGQUIT);
        }
    }

    bool terminal_;
    bool ended_ = false;
    KeyReader reader_;
    SavedHandlers handlers_;
};

}  // namespace

std::unique_ptr<EscapeKey> openEscapeKey() { return std::make_unique<TerminalEscapeKey>(); }
