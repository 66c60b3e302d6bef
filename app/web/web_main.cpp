// The program in a browser. The page starts one Web Worker per run of the program; the
// worker loads this module and calls these functions. Standard output reaches the page's
// console line by line.
#include <emscripten/emscripten.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "app/run_mode.h"
#include "app/wav_export.h"
#include "engine/render.h"
#include "song/timing.h"

namespace {

// The whole rendered tune, zero (silence) until rendered. The module's memory is shared, so
// the page's audio worklet reads the frames below framesRendered from here.
float outputBuffer[kTotalFrames * kChannels];
std::atomic<uint32_t> framesRendered{0};
std::unique_ptr<Engine> engine;

// A worker is a thread of its own already: the render runs on it, and starts no other.
RenderOptions oneThread(std::atomic<uint32_t>* framesDone) {
    RenderOptions options;
    options.threads = 1;
    options.framesDone = framesDone;
    return options;
}

}  // namespace

extern "C" {

// The start of a run: the banner and the check of the song data. Returns 0, or 70 when the
// data breaks a rule the engine relies on.
EMSCRIPTEN_KEEPALIVE int pelloquinStart() {
    // emscripten's file system starts with a umask of 0777, which would leave the WAV file
    // readable by nobody, the page included: the usual one instead.
    ::umask(022);
    engine = startProgram();
    std::fflush(stdout);
    return engine ? 0 : kBrokenSongStatus;
}

// The WAV export into the module's file system, where the page picks the file up.
EMSCRIPTEN_KEEPALIVE int pelloquinWriteWav() {
    int status = writeWavFile(*engine, outputBuffer, kWavFileName, oneThread(nullptr));
    std::fflush(stdout);
    return status;
}

// Live playback's render: the page's audio worklet plays the frames as they are published.
EMSCRIPTEN_KEEPALIVE void pelloquinRenderLive() {
    std::fputs(kPlayingText, stdout);
    std::fflush(stdout);
    renderSong(*engine, outputBuffer, oneThread(&framesRendered));
}

// Where the worklet finds the tune in the module's memory (byte offsets), and its length.
EMSCRIPTEN_KEEPALIVE uintptr_t pelloquinOutputAddress() {
    return reinterpret_cast<uintptr_t>(outputBuffer);
}
EMSCRIPTEN_KEEPALIVE uintptr_t pelloquinFramesDoneAddress() {
    static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);
    return reinterpret_cast<uintptr_t>(&framesRendered);
}
EMSCRIPTEN_KEEPALIVE uint32_t pelloquinTotalFrames() { return kTotalFrames; }

}  // extern "C"
