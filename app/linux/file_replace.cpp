// The file is written without a name where the file system allows it (O_TMPFILE, in the
// directory of its final name): until it is whole, no death of the process, SIGKILL and a
// crash included, can leave anything behind. Only then is it linked in under a temporary
// name and renamed over the final one. Elsewhere it is written under a temporary name from
// the start, which a handler of every signal that can be caught removes before the process
// dies of it.
#include "app/file_replace.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/linux/ending_signals.h"

namespace {

// While a temporary file has a name, the name is kept here, where a signal handler may read
// it: a handler may only use async-signal-safe calls, so it cannot touch a std::string.
char pendingName[PATH_MAX];
volatile sig_atomic_t pendingExists = 0;
// Tries at most this many temporary names before giving up on finding a free one.
constexpr int kTempNameAttempts = 100;

void onEndingSignal(int signal) {
    if (pendingExists) ::unlink(pendingName);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);  // taken as soon as the handler returns: the process dies of the signal
}

sigset_t endingSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    forEachEndingSignal([&set](int signal) { sigaddset(&set, signal); });
    return set;
}

// A signal that was ignored when the program started (nohup, a background job) stays ignored.
void removeOnEndingSignal() {
    forEachEndingSignal([](int signal) {
        struct sigaction current {};
        ::sigaction(signal, nullptr, &current);
        if (current.sa_handler == SIG_IGN || current.sa_handler == onEndingSignal) return;
        struct sigaction action {};
        action.sa_handler = onEndingSignal;
        action.sa_mask = endingSignalSet();
        ::sigaction(signal, &action, nullptr);
    });
}

// Gives the temporary file a name by calling name(tempName), and records the name, with the
// signals held back, so that no signal can fall between the two. Call it while no other
// thread runs: the signals are held back only in the calling thread. Returns name's result
// (a descriptor or 0, -1 on failure with errno set).
template <typename Name>
int nameRecorded(const std::string& tempName, Name name) {
    if (tempName.size() >= sizeof pendingName) {
        errno = ENAMETOOLONG;
        return -1;
    }
    sigset_t held = endingSignalSet(), previous;
    ::pthread_sigmask(SIG_BLOCK, &held, &previous);
    int result = name();
    int savedErrno = errno;
    if (result >= 0) {
        std::memcpy(pendingName, tempName.c_str(), tempName.size() + 1);
        pendingExists = 1;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = savedErrno;
    return result;
}

// finalName with six letters or digits behind it, different with each attempt.
std::string tempNameFor(const char* finalName, unsigned attempt) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    uint64_t mixed = (static_cast<uint64_t>(now.tv_nsec) << 20) ^ static_cast<uint64_t>(::getpid()) ^
                     (uint64_t{attempt} * 0x9E3779B97F4A7C15u);
    char suffix[] = ".XXXXXX";
    for (char* letter = suffix + 1; *letter != '\0'; ++letter, mixed /= sizeof kLetters - 1) {
        *letter = kLetters[mixed % (sizeof kLetters - 1)];
    }
    std::string name(finalName);
    name.append(suffix);
    return name;
}

// The directory finalName lies in, for O_TMPFILE.
std::string directoryOf(const char* finalName) {
    const char* slash = std::strrchr(finalName, '/');
    if (slash == nullptr) return ".";
    if (slash == finalName) return "/";
    return std::string(finalName, slash);
}

// Errors of O_TMPFILE that only say the file system (or the kernel) has no unnamed files.
bool noUnnamedFiles(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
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

// Today's way where there are no unnamed files: a new file under a temporary name, created
// exclusively (mode 0600, as mkstemp), then given the usual permissions.
bool createNamed(const char* finalName, PendingFile& file, std::string& error) {
    file.tempName = std::string(finalName) + ".XXXXXX";
    int fd = nameRecorded(file.tempName, [&file] { return ::mkstemp(file.tempName.data()); });
    if (fd < 0) return fail(error, errno);
    file.handle = fd;
    if (::fchmod(fd, newFileMode()) != 0) {
        int savedErrno = errno;
        discardFile(file);
        return fail(error, savedErrno);
    }
    return true;
}

// The unnamed file gets a name: a free temporary one beside finalName, through its link in
// /proc (which needs no privilege), or else through the descriptor itself (which does).
bool linkUnnamed(const char* finalName, PendingFile& file, std::string& error) {
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", static_cast<int>(file.handle));
    for (unsigned attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        file.tempName = tempNameFor(finalName, attempt);
        const char* name = file.tempName.c_str();
        int linked = nameRecorded(file.tempName, [&] {
            int result = ::linkat(AT_FDCWD, procPath, AT_FDCWD, name, AT_SYMLINK_FOLLOW);
            if (result == 0 || errno == EEXIST) return result;
            return ::linkat(static_cast<int>(file.handle), "", AT_FDCWD, name, AT_EMPTY_PATH);
        });
        if (linked == 0) return true;
        if (errno != EEXIST) break;
    }
    int savedErrno = errno;
    file.tempName.clear();
    return fail(error, savedErrno);
}

}  // namespace

bool createBeside(const char* finalName, PendingFile& file, std::string& error) {
    removeOnEndingSignal();
    file.tempName.clear();
    int fd = ::open(directoryOf(finalName).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
        file.handle = fd;  // the umask applied: 0666 less the umask
        return true;
    }
    if (!noUnnamedFiles(errno)) return fail(error, errno);
    return createNamed(finalName, file, error);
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
    if (file.tempName.empty() && !linkUnnamed(finalName, file, error)) return false;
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
    if (!file.tempName.empty()) ::unlink(file.tempName.c_str());
    pendingExists = 0;
}
