// The file is written without a name where the file system allows it (O_TMPFILE, in the
// directory of its final name): until it is whole, no death of the process, SIGKILL and a
// crash included, can leave anything behind. Only then is it linked in under a temporary
// name and put in the place of the final one. Elsewhere it is written under a temporary name
// from the start, which a handler of every signal that can be caught removes before the
// process dies of it.
//
// What the commit says is on the disk: the file's data is flushed before the file gets a
// name, and the directory after the rename, so that a crash or power cut at any moment finds
// the old file or the whole new one, never an empty or partial one. The flush costs little
// at the end: the writeback of each part is started as it is written, and every few
// megabytes the data so far is flushed as well, since a disk's cache (a virtual disk's host)
// may hold it all until asked. Flushed only at the end, the export's 37.5 MB took 30 ms to
// flush on the development machine's virtual disk, a twelfth of the export.
#include "app/file_replace.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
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

// Whether no entry of the directory can be removed or replaced (chattr +a, +i): a name given
// there could never be taken back. statx tells without a descriptor, which a low open-file
// limit may not leave; where it cannot tell, the calls that follow say what is wrong.
bool namesStayIn(const std::string& directory) {
#ifdef __linux__
    struct statx info {};
    if (::statx(AT_FDCWD, directory.c_str(), 0, STATX_TYPE, &info) != 0) return false;
    constexpr uint64_t kFixedEntries = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    return (info.stx_attributes & info.stx_attributes_mask & kFixedEntries) != 0;
#else
    static_cast<void>(directory);
    return false;
#endif
}

// Flushes the open file to the disk: its data (and the size that reaches it), or all of it.
// A file system with nothing to flush says EINVAL. An error is reported once only, to the
// first flush after it: whoever gets it must fail the file.
bool flushed(int fd, bool dataOnly) {
    int result;
    do {
        result = dataOnly ? ::fdatasync(fd) : ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0 || errno == EINVAL;
}

// Sends the whole pages written since the last call on to the disk, without waiting: a page
// still being written would only be sent again. Every kFlushBytes, what is written so far is
// flushed too. False when that flush failed.
bool sendOnToDisk(PendingFile& file) {
    constexpr uint64_t kFlushBytes = 8 << 20;
    int fd = static_cast<int>(file.handle);
    if (file.size - file.flushedTo >= kFlushBytes) {
        if (!flushed(fd, true)) return false;
        file.flushedTo = file.writebackFrom = file.size;
        return true;
    }
#ifdef __linux__
    static const uint64_t pageBytes = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    uint64_t end = file.size / pageBytes * pageBytes;
    if (end <= file.writebackFrom) return true;
    // A head start only: the next flush reports any error of this writeback.
    static_cast<void>(::sync_file_range(fd, static_cast<off64_t>(file.writebackFrom),
                                        static_cast<off64_t>(end - file.writebackFrom),
                                        SYNC_FILE_RANGE_WRITE));
    file.writebackFrom = end;
#endif
    return true;
}

// Flushes the directory's entries to the disk: a rename is on the disk once this returns.
bool flushDirectory(const std::string& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool done = flushed(fd, false);
    int savedErrno = errno;
    ::close(fd);
    errno = savedErrno;
    return done;
}

// How the new file took its name: exchanged with an old file, which then has the temporary
// name until the new name is on the disk; in a place where no file was; or over an old file
// on a file system that cannot exchange two names, which cannot be given back.
enum class Placed { kExchanged, kCreated, kReplaced };

bool putInPlace(const std::string& tempName, const char* finalName, Placed& placed) {
    struct stat old {};
    if (::lstat(finalName, &old) != 0) {
        placed = Placed::kCreated;
        return ::rename(tempName.c_str(), finalName) == 0;
    }
    // A directory of that name is never exchanged: a rename refuses it too.
    if (S_ISDIR(old.st_mode)) {
        errno = EISDIR;
        return false;
    }
#ifdef RENAME_EXCHANGE
    if (::renameat2(AT_FDCWD, tempName.c_str(), AT_FDCWD, finalName, RENAME_EXCHANGE) == 0) {
        placed = Placed::kExchanged;
        return true;
    }
    // Other errors would be a rename's too (EPERM in a sticky directory, say).
    if (errno != EINVAL && errno != ENOSYS && errno != ENOENT) return false;
#endif
    placed = Placed::kReplaced;
    return ::rename(tempName.c_str(), finalName) == 0;
}

// Undoes putInPlace after the directory could not be flushed: the old file back under its
// name and the new one under the temporary name, for discardFile; a new file where there was
// none is removed. Over an old file that could not be exchanged, the new file stays.
void takeBack(const std::string& tempName, const char* finalName, Placed placed) {
#ifdef RENAME_EXCHANGE
    if (placed == Placed::kExchanged) {
        ::renameat2(AT_FDCWD, tempName.c_str(), AT_FDCWD, finalName, RENAME_EXCHANGE);
    }
#endif
    if (placed == Placed::kCreated) ::unlink(finalName);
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
    file = PendingFile{};
    if (namesStayIn(directoryOf(finalName))) return fail(error, EPERM);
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
        file.size += static_cast<uint64_t>(written);
    }
    return sendOnToDisk(file) || fail(error, errno);
}

bool commitFile(PendingFile& file, const char* finalName, std::string& error) {
    int fd = static_cast<int>(file.handle);
    std::string directory = directoryOf(finalName);
    if (!flushed(fd, true)) return fail(error, errno);
    // The append-only flag may have been set since the file was created.
    if (namesStayIn(directory)) return fail(error, EPERM);
    if (file.tempName.empty() && !linkUnnamed(finalName, file, error)) return false;
    file.handle = -1;
    if (::close(fd) != 0) return fail(error, errno);
    Placed placed;
    if (!putInPlace(file.tempName, finalName, placed)) return fail(error, errno);
    if (!flushDirectory(directory)) {
        int savedErrno = errno;
        takeBack(file.tempName, finalName, placed);
        return fail(error, savedErrno);
    }
    if (placed == Placed::kExchanged) {
        // The old file, now under the temporary name, goes; flushed as well, so that a crash
        // finds nothing beside the new file. The new file is on the disk whatever these give.
        ::unlink(file.tempName.c_str());
        static_cast<void>(flushDirectory(directory));
    }
    pendingExists = 0;
    return true;
}

void discardFile(PendingFile& file) {
    if (file.handle >= 0) ::close(static_cast<int>(file.handle));
    file.handle = -1;
    if (!file.tempName.empty()) ::unlink(file.tempName.c_str());
    pendingExists = 0;
}
