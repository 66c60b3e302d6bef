#include "app/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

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
    std::signal(SIGXFSZ, SIG_IGN);
    file.tempName = std::string(finalName) + ".XXXXXX";
    int fd = ::mkstemp(file.tempName.data());  // created exclusively, mode 0600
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
    return true;
}

void discardFile(PendingFile& file) {
    if (file.handle >= 0) ::close(static_cast<int>(file.handle));
    file.handle = -1;
    ::unlink(file.tempName.c_str());
}
