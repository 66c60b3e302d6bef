#include "app/file_replace.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "app/windows/system_error.h"

namespace {

// Tries at most this many names before giving up on finding a free one.
constexpr int kTempNameAttempts = 100;
// WriteFile takes a 32-bit count; larger writes go in pieces of this size.
constexpr size_t kMaxWriteBytes = 1 << 30;

HANDLE handleOf(const PendingFile& file) { return reinterpret_cast<HANDLE>(file.handle); }

bool fail(std::string& error, DWORD code) {
    error = systemErrorText(code);
    return false;
}

// A path in the program's narrow (ANSI code page) form, as the system's wide calls take it.
bool widePath(const std::string& path, std::wstring& wide, std::string& error) {
    int length = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    if (length == 0) return fail(error, GetLastError());
    wide.assign(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), length);
    wide.pop_back();  // the terminating NUL, which c_str() supplies
    return true;
}

// finalName plus a suffix of this process and a counter: unique among running programs.
std::string tempNameFor(const char* finalName, int attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%lx-%d.tmp", GetCurrentProcessId(), attempt);
    return finalName + std::string(suffix);
}

}  // namespace

bool createBeside(const char* finalName, PendingFile& file, std::string& error) {
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        file.tempName = tempNameFor(finalName, attempt);
        std::wstring wide;
        if (!widePath(file.tempName, wide, error)) return false;
        // CREATE_NEW fails when a file of that name exists: the file is ours alone.
        HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            file.handle = reinterpret_cast<intptr_t>(handle);
            return true;
        }
        DWORD code = GetLastError();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return fail(error, code);
    }
    return fail(error, ERROR_FILE_EXISTS);
}

bool writeBytes(PendingFile& file, const void* data, size_t size, std::string& error) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        DWORD piece = static_cast<DWORD>(std::min(size, kMaxWriteBytes));
        DWORD written = 0;
        if (!WriteFile(handleOf(file), bytes, piece, &written, nullptr)) {
            return fail(error, GetLastError());
        }
        if (written == 0) return fail(error, ERROR_WRITE_FAULT);  // no progress: never loop
        bytes += written;
        size -= written;
    }
    return true;
}

// The data reaches the disk before the file takes the final name (FlushFileBuffers), and the
// rename itself is on the disk when MoveFileEx returns (MOVEFILE_WRITE_THROUGH): a crash or
// power cut after "Done." finds the whole new file. Windows has no exchange of two names, so
// a rename that fails to reach the disk leaves the new file in place, reported all the same.
bool commitFile(PendingFile& file, const char* finalName, std::string& error) {
    HANDLE handle = handleOf(file);
    if (!FlushFileBuffers(handle)) return fail(error, GetLastError());
    file.handle = -1;
    if (!CloseHandle(handle)) return fail(error, GetLastError());
    std::wstring from, to;
    if (!widePath(file.tempName, from, error) || !widePath(finalName, to, error)) return false;
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail(error, GetLastError());
    }
    return true;
}

void discardFile(PendingFile& file) {
    if (file.handle != -1) CloseHandle(handleOf(file));
    file.handle = -1;
    std::wstring wide;
    std::string ignored;
    if (widePath(file.tempName, wide, ignored)) DeleteFileW(wide.c_str());
}
