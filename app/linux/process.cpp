#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "app/platform.h"

void showProgress(std::string_view text, std::chrono::milliseconds patience) {
    // A pipe or terminal that can take anything takes a line this short whole.
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&output, 1, static_cast<int>(patience.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || !(output.revents & POLLOUT)) return;
    while (!text.empty()) {
        ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // a closed output: the progress is only for show
        text.remove_prefix(static_cast<size_t>(written));
    }
}

OutputTerminal outputTerminal() {
    OutputTerminal terminal;
    terminal.isTerminal = ::isatty(STDOUT_FILENO) == 1;
    winsize size{};
    if (terminal.isTerminal && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) terminal.columns = size.ws_col;
    return terminal;
}

void claimStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor, so this one; the rest are open or opened in turn.
        int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

#ifdef PELLOQUIN_COVERAGE
extern "C" void __gcov_dump();
#endif

// _exit rather than exit: the render thread may still be running, and static destructors
// must not run under it. Standard output is flushed by the caller. The coverage build
// (`make coverage`) writes its counts first, which exit would have written; what that cannot
// do (a limit, a user without the right to) it would say on standard error, which is the
// program's own, so that goes nowhere.
void exitProcess(int status) {
#ifdef PELLOQUIN_COVERAGE
    int nowhere = ::open("/dev/null", O_WRONLY);
    if (nowhere >= 0) ::dup2(nowhere, STDERR_FILENO);
    __gcov_dump();
#endif
    ::_exit(status);
}
