#include "app/wav_export.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/file_replace.h"
#include "engine/render.h"

namespace {

constexpr uint32_t kSampleCount = kTotalFrames * kChannels;
constexpr uint32_t kDataBytes = kSampleCount * 2;
constexpr uint32_t kBytesPerFrame = kChannels * 2;
constexpr int kChunkSamples = 32768;  // 64 KiB of PCM per write

void putLe(uint8_t* at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool writeSamples(PendingFile& file, const float* samples, std::string& error) {
    static uint8_t chunk[kChunkSamples * 2];
    for (uint32_t first = 0; first < kSampleCount; first += kChunkSamples) {
        uint32_t count = std::min<uint32_t>(kChunkSamples, kSampleCount - first);
        for (uint32_t i = 0; i < count; ++i) {
            putLe(&chunk[2 * i], static_cast<uint16_t>(toPcm16(samples[first + i])), 2);
        }
        if (!writeBytes(file, chunk, count * 2, error)) return false;
    }
    return true;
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
    PendingFile file;
    if (!createBeside(fileName, file, error)) return false;
    auto header = wavHeader();
    bool ok = writeBytes(file, header.data(), header.size(), error) &&
              writeSamples(file, samples, error) && commitFile(file, fileName, error);
    if (!ok) discardFile(file);
    return ok;
}

int writeWavFile(Engine& engine, float* output, const char* fileName, const RenderOptions& options) {
    std::fputs("Writing WAV, please wait...\n", stdout);
    std::fflush(stdout);
    renderSong(engine, output, options);
    std::string error;
    if (!saveWav(fileName, output, error)) {
        std::fprintf(stderr, "pelloquin: cannot write %s: %s\n", fileName, error.c_str());
        return 1;
    }
    std::fputs("Done.\n", stdout);
    return 0;
}
