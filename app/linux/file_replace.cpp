#include "app/file_replace.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// An interrupted export must not leave its temporary file behind. While the file exists its
// name is kept here, where a signal handler may read it: a handler may only use
// async-signal-safe calls, so it cannot touch a std::string.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
char pendingName[PATH_MAX];
volatile sig_atomic_t pendingExists = 0;

void onInterrupt(int signal) {
    if (pendingExists) ::unlink(pendingName);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);  // taken as soon as the handler returns: the process dies of the signal
}

// A signal that was ignored when the program started (nohup, a background job) stays ignored.
void removeOnInterrupt() {
    for (int signal : kCleanupSignals) {
        struct sigaction current {};
        ::sigaction(signal, nullptr, &current);
        if (current.sa_handler == SIG_IGN || current.sa_handler == onInterrupt) continue;
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        for (int other : kCleanupSignals) sigaddset(&action.sa_mask, other);
        ::sigaction(signal, &action, nullptr);
    }
}

sigset_t cleanupSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kCleanupSignals) sigaddset(&set, signal);
    return set;
}

// The temporary file is created and its name recorded with the signals held back, so that no
// signal can fall between the two.
int createRecorded(std::string& name) {
    if (name.size() >= sizeof pendingName) {
        errno = ENAMETOOLONG;
        return -1;
    }
    sigset_t held = cleanupSignalSet(), previous;
    ::pthread_sigmask(SIG_BLOCK, &held, &previous);
    int fd = ::mkstemp(name.data());  // created exclusively, mode 0600
    int savedErrno = errno;
    if (fd >= 0) {
        std::memcpy(pendingName, name.c_str(), name.size() + 1);
        pendingExists = 1;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = savedErrno;
    return fd;
}

// The permissions a file created now would get: 0666 less the umask.
mode_t newFileMode() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

bool fail(std::string& error, int savedErrno) {
    error = std::strerror(savedErrno);
    return false;
}

}  // namespace

bool createBeside(const char* finalName, PendingFile& file, std::string& error) {
    // A file size limit must end in an error message, not in a killed process.
    ::signal(SIGXFSZ, SIG_IGN);
    removeOnInterrupt();
    file.tempName = std::string(finalName) + ".XXXXXX";
    int fd = createRecorded(file.tempName);
    if (fd < 0) return fail(error, errno);
    file.handle = fd;
    if (::fchmod(fd, newFileMode()) != 0) {
        int savedErrno = errno;
        discardFile(file);
        return fail(error, savedErrno);
    }
    return true;
}

bool writeBytes(PendingFile& file, const void* data, size_t size, std::string& error) {
    // Resumes after short writes and interrupted calls.
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t written = ::write(static_cast<int>(file.handle), bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(error, errno);
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool commitFile(PendingFile& file, const char* finalName, std::string& error) {
    int fd = static_cast<int>(file.handle);
    file.handle = -1;
    if (::close(fd) != 0) return fail(error, errno);
    if (::rename(file.tempName.c_str(), finalName) != 0) return fail(error, errno);
    pendingExists = 0;
    return true;
}

void discardFile(PendingFile& file) {
    if (file.handle >= 0) ::close(static_cast<int>(file.handle));
    file.handle = -1;
    ::unlink(file.tempName.c_str());
    pendingExists = 0;
}
