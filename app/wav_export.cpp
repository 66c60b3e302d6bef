#include "app/wav_export.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "app/file_replace.h"
#include "app/memory_release.h"
#include "app/render_thread.h"
#include "engine/render.h"
#include "engine/threads.h"

namespace {

constexpr uint32_t kSampleCount = kTotalFrames * kChannels;
constexpr uint32_t kDataBytes = kSampleCount * 2;
constexpr uint32_t kBytesPerFrame = kChannels * 2;
constexpr uint32_t kChunkFrames = 65536;  // 256 KiB of PCM per write

// How far a render on a thread of its own may run ahead of the writing: the frames it has
// finished and the writer not yet written hold their pages (8 bytes a frame), and on a disk
// slow to take the data back the writer waits in its flushes (app/file_replace.h) while the
// faster render would go on to hold most of the tune. Eight chunks, 4 MiB of floats, what
// the render makes in about 15 ms: on tmpfs the writer is never that far behind; on a fast
// disk an 8 MB flush holds the render a few ms (half the lead held it twice as long,
// docs/performance.md). At least a chunk, or each would wait for the other.
constexpr uint32_t kRenderLeadFrames = 8 * kChunkFrames;
static_assert(kRenderLeadFrames >= kChunkFrames, "the writer needs a whole chunk to go on");

// Frames the render has finished, and frames the writer has written. They outlive
// writeWavFile: after a failed write the render thread stays until the process ends.
std::atomic<uint32_t> framesRendered{0};
std::atomic<uint32_t> framesWritten{0};
// A render on a thread of its own that the system refused memory or a thread says what ran
// out here, then raises framesRendered to kRenderFailed so that the writer stops waiting.
constexpr uint32_t kRenderFailed = UINT32_MAX;
RenderFailure renderFailure;

void putLe(uint8_t* at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Converts and writes the samples in order, a chunk at a time, each as soon as the render
// has finished its frames. The pages of the frames written are given back as it goes: the
// render is done with them, and nothing reads them again.
struct SampleWriter {
    PendingFile& file;
    float* samples;
    std::string& error;
    uint32_t written = 0;  // frames converted and written
    char* kept = reinterpret_cast<char*>(samples);  // from here on, the pages are still held
    bool failed = false;

    uint32_t nextEnd() const { return std::min(written + kChunkFrames, kTotalFrames); }
    bool done() const { return written == kTotalFrames; }

    // Writes every chunk whose frames are among the first `finished`; false once a write
    // has failed.
    bool writeUpTo(uint32_t finished) {
        static uint8_t chunk[kChunkFrames * kBytesPerFrame];
        while (!failed && !done() && nextEnd() <= finished) {
            uint32_t end = nextEnd();
            uint32_t count = (end - written) * kChannels;
            const float* from = samples + size_t{written} * kChannels;
            for (uint32_t i = 0; i < count; ++i) {
                putLe(&chunk[2 * i], static_cast<uint16_t>(toPcm16(from[i])), 2);
            }
            failed = !writeBytes(file, chunk, count * 2, error);
            kept = releasePages(kept, reinterpret_cast<char*>(samples + size_t{end} * kChannels));
            written = end;
            if (!failed) publishCount(framesWritten, written);
        }
        return !failed;
    }
};

// Called by the render beside the writer once it has finished `finished` frames: sleeps
// (never spins) while that is more than kRenderLeadFrames ahead of the frames written. A
// writer that failed lets the render sleep on until the process ends, which does not wait
// for it.
void keepPaceWithWriter(uint32_t finished) {
    if (finished > kRenderLeadFrames) waitForCount(framesWritten, finished - kRenderLeadFrames);
}

// The writing beside a render on another thread, which publishes framesDone (acquire here).
bool writeBehind(SampleWriter& writer, const std::atomic<uint32_t>& framesDone) {
    while (!writer.done()) {
        waitForCount(framesDone, writer.nextEnd());
        uint32_t finished = framesDone.load(std::memory_order_acquire);
        if (finished == kRenderFailed || !writer.writeUpTo(finished)) return false;
    }
    return true;
}

// The render on a thread of its own, so that the writing hides behind it. Not on a single
// core, where the two would only take turns (and where a program run under an emulator that
// cannot start threads is pinned), nor when the system refuses the thread: then the returned
// thread is empty and the caller renders, writing each block's frames as it finishes them.
std::thread startRenderBeside(Engine& engine, float* output, const RenderOptions& options) {
    unsigned threads = threadsAskedFor(options.threads);
    if (threads < 2) return {};
    try {
        return startRenderThread(engine, output, options, renderFailure,
                                 [framesDone = options.framesDone] { publishCount(*framesDone, kRenderFailed); });
    } catch (const std::system_error&) {
        return {};
    }
}

int reportFailure(const char* fileName, const std::string& error) {
    std::fprintf(stderr, "pelloquin: cannot write %s: %s\n", fileName, error.c_str());
    return 1;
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
    // The product of a float32 and 32767 is exact in double precision. Limited first, it is
    // truncated toward zero by the conversion itself, with the same result as truncated
    // first: a value beyond a limit truncates to the limit or beyond it.
    double scaled = static_cast<double>(sample) * 32767.0;
    if (!(scaled <= 32767.0)) scaled = 32767.0;  // also a NaN, which the clamp never lets through
    if (scaled < -32767.0) scaled = -32767.0;
    return static_cast<int16_t>(static_cast<int32_t>(scaled));
}

int writeWavFile(Engine& engine, float* output, const char* fileName, const RenderOptions& options) {
    std::fputs("Writing WAV, please wait...\n", stdout);
    std::fflush(stdout);
    std::string error;
    PendingFile file;
    // The file is created while no other thread runs: see createBeside.
    if (!createBeside(fileName, file, error)) return reportFailure(fileName, error);
    auto header = wavHeader();
    if (!writeBytes(file, header.data(), header.size(), error)) {
        discardFile(file);
        return reportFailure(fileName, error);
    }
    SampleWriter writer{file, output, error};
    RenderOptions renderOptions = options;
    renderOptions.framesDone = &framesRendered;
    renderOptions.framesFinished = keepPaceWithWriter;
    std::thread render;
    try {
        render = startRenderBeside(engine, output, renderOptions);
        if (!render.joinable()) {
            renderOptions.framesFinished = [&writer](uint32_t finished) { writer.writeUpTo(finished); };
            renderSong(engine, output, renderOptions);
        }
        bool written = render.joinable() ? writeBehind(writer, framesRendered) : !writer.failed;
        // The file is named while no other thread runs: see commitFile.
        if (written && render.joinable()) render.join();
        if (written && commitFile(file, fileName, error)) {
            std::fputs("Done.\n", stdout);
            return 0;
        }
    } catch (...) {
        // Memory refused on this thread, while the render may still run on its own.
        discardFile(file);
        if (render.joinable()) render.detach();  // the process ends without waiting for it
        throw;  // what ran out is said by the program's entry
    }
    discardFile(file);
    if (framesRendered.load(std::memory_order_acquire) == kRenderFailed) {
        render.join();
        std::fflush(stdout);
        std::fprintf(stderr, "pelloquin: %s\n", renderFailure.shortage.c_str());
        return 1;
    }
    if (render.joinable()) render.detach();  // the process ends without waiting for it
    return reportFailure(fileName, error);
}
