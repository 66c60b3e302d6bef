#include "app/web/rendered_wav.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "app/file_replace.h"
#include "app/wav_export.h"
#include "engine/threads.h"
#include "song/timing.h"

namespace {

constexpr uint32_t kPartFrames = 65536;  // 256 KiB of PCM per write
constexpr uint32_t kPcmBytes = 2;

// The samples of one part as the file holds them: 16-bit, little-endian.
void toPcmBytes(const float* samples, uint32_t count, uint8_t* bytes) {
    for (uint32_t i = 0; i < count; ++i) {
        auto pcm = static_cast<uint16_t>(toPcm16(samples[i]));
        bytes[kPcmBytes * i] = static_cast<uint8_t>(pcm & 0xff);
        bytes[kPcmBytes * i + 1] = static_cast<uint8_t>(pcm >> 8);
    }
}

// Every part, in order, each once the render has finished its frames.
bool writeSamples(PendingFile& file, const float* output, const std::atomic<uint32_t>& framesDone,
                  std::atomic<uint32_t>& framesWritten, std::string& error) {
    static uint8_t part[kPartFrames * kChannels * kPcmBytes];
    for (uint32_t begin = 0; begin < kTotalFrames; begin += kPartFrames) {
        uint32_t end = std::min(begin + kPartFrames, kTotalFrames);
        waitForCount(framesDone, end);
        uint32_t samples = (end - begin) * kChannels;
        toPcmBytes(output + size_t{begin} * kChannels, samples, part);
        if (!writeBytes(file, part, samples * kPcmBytes, error)) return false;
        framesWritten.store(end, std::memory_order_release);
    }
    return true;
}

}  // namespace

int writeRenderedWav(const float* output, const std::atomic<uint32_t>& framesDone,
                     std::atomic<uint32_t>& framesWritten, const char* fileName) {
    std::fputs("Writing WAV, please wait...\n", stdout);
    std::fflush(stdout);
    framesWritten.store(0, std::memory_order_release);
    // createBeside and commitFile want no other thread to run, for the signals that end a
    // process on Linux; the module's file system is its own, in memory, and no signal ends
    // the module between the calls: the render may go on beside them.
    std::string error;
    PendingFile file;
    auto header = wavHeader();
    if (createBeside(fileName, file, error) && writeBytes(file, header.data(), header.size(), error) &&
        writeSamples(file, output, framesDone, framesWritten, error) && commitFile(file, fileName, error)) {
        std::fputs("Done.\n", stdout);
        std::fflush(stdout);
        return 0;
    }
    discardFile(file);
    std::fprintf(stderr, "pelloquin: cannot write %s: %s\n", fileName, error.c_str());
    return 1;
}
