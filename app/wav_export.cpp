#include "app/wav_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "engine/render.h"

namespace {

constexpr uint32_t kSampleCount = kTotalFrames * kChannels;
constexpr uint32_t kDataBytes = kSampleCount * 2;
constexpr uint32_t kBytesPerFrame = kChannels * 2;
constexpr int kChunkSamples = 32768;  // 64 KiB of PCM per write

void putLe(uint8_t* at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Writes all of data, resuming after short writes and interrupted calls.
bool writeAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool writeSamples(int fd, const float* samples) {
    static uint8_t chunk[kChunkSamples * 2];
    for (uint32_t first = 0; first < kSampleCount; first += kChunkSamples) {
        uint32_t count = std::min<uint32_t>(kChunkSamples, kSampleCount - first);
        for (uint32_t i = 0; i < count; ++i) {
            putLe(&chunk[2 * i], static_cast<uint16_t>(toPcm16(samples[first + i])), 2);
        }
        if (!writeAll(fd, chunk, count * 2)) return false;
    }
    return true;
}

// The permissions a file created now would get: 0666 less the umask.
mode_t newFileMode() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

std::array<uint8_t, kWavHeaderBytes> wavHeader() {
    std::array<uint8_t, kWavHeaderBytes> h{};
    std::memcpy(&h[0], "RIFF", 4);
    putLe(&h[4], 36 + kDataBytes, 4);
    std::memcpy(&h[8], "WAVE", 4);
    std::memcpy(&h[12], "fmt ", 4);
    putLe(&h[16], 16, 4);
    putLe(&h[20], 1, 2);  // integer PCM
    putLe(&h[22], kChannels, 2);
    putLe(&h[24], kSampleRate, 4);
    putLe(&h[28], kSampleRate * kBytesPerFrame, 4);
    putLe(&h[32], kBytesPerFrame, 2);
    putLe(&h[34], 16, 2);
    std::memcpy(&h[36], "data", 4);
    putLe(&h[40], kDataBytes, 4);
    return h;
}

int16_t toPcm16(float sample) {
    // The product of a float32 and 32767 is exact in double precision.
    double scaled = std::trunc(static_cast<double>(sample) * 32767.0);
    if (!(scaled <= 32767.0)) scaled = 32767.0;  // also a NaN, which the clamp never lets through
    if (scaled < -32767.0) scaled = -32767.0;
    return static_cast<int16_t>(scaled);
}

bool saveWav(const char* fileName, const float* samples, std::string& error) {
    std::string tempName = std::string(fileName) + ".XXXXXX";
    int fd = ::mkstemp(tempName.data());
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    auto header = wavHeader();
    bool ok = ::fchmod(fd, newFileMode()) == 0 && writeAll(fd, header.data(), header.size()) &&
              writeSamples(fd, samples);
    int savedErrno = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        savedErrno = errno;
    }
    if (ok && ::rename(tempName.c_str(), fileName) != 0) {
        ok = false;
        savedErrno = errno;
    }
    if (!ok) {
        ::unlink(tempName.c_str());
        error = std::strerror(savedErrno);
    }
    return ok;
}

int writeWavFile(Engine& engine, float* output, const char* fileName) {
    std::fputs("Writing WAV, please wait...\n", stdout);
    std::fflush(stdout);
    renderSong(engine, output);
    // A file size limit must end in an error message, not in a killed process.
    std::signal(SIGXFSZ, SIG_IGN);
    std::string error;
    if (!saveWav(fileName, output, error)) {
        std::fprintf(stderr, "pelloquin: cannot write %s: %s\n", fileName, error.c_str());
        return 1;
    }
    std::fputs("Done.\n", stdout);
    return 0;
}
