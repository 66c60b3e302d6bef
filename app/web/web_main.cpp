// The program in a browser. The page starts one Web Worker per run of the program; the
// worker loads this module and calls these functions. Standard output reaches the page's
// console line by line.
#include <emscripten/em_js.h>
#include <emscripten/emscripten.h>
#include <emscripten/threading.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "app/run_mode.h"
#include "app/wav_export.h"
#include "engine/chain.h"
#include "engine/render.h"
#include "song/timing.h"

namespace {

constexpr uint32_t kTotalBlocks = (kTotalFrames + kBlockFrames - 1) / kBlockFrames;

// The whole rendered tune, zero (silence) until rendered. The module's memory is shared, so
// the page's audio worklet reads the frames below framesRendered from here, and the page
// the instruments' peaks of the blocks they fill.
float outputBuffer[kTotalFrames * kChannels];
std::atomic<uint32_t> framesRendered{0};
float instrumentPeaks[kTotalBlocks * kInstrumentCount];
std::unique_ptr<Engine> engine;

// The threads the page gives a render, and what the run does with them.
unsigned renderThreads = 1;
using RunWork = int (*)();

// Tells the worker's script that the run's work is done; on the worker's own thread, where
// the script runs.
EM_JS(void, reportDone, (int status), { Module.onRunDone(status); });

void* runWork(void* work) {
    int status = reinterpret_cast<RunWork>(work)();
    emscripten_async_run_in_main_runtime_thread(EM_FUNC_SIG_VI, reportDone, status);
    return nullptr;
}

// With threads, the run's work gets one of its own: the worker's thread then stays free for
// what the module's threads ask of it, as the browser starts every thread and writes every
// file through it. With one thread the work runs here; so it does, on one thread, should
// its own not start (the render then starts none either: this thread could not start them).
void startWork(RunWork work) {
    pthread_t thread;
    void* argument = reinterpret_cast<void*>(work);
    if (renderThreads > 1 && pthread_create(&thread, nullptr, runWork, argument) == 0) {
        pthread_detach(thread);
        return;
    }
    renderThreads = 1;
    runWork(argument);
}

int renderLive() {
    RenderOptions options;
    options.threads = renderThreads;
    options.framesDone = &framesRendered;
    options.instrumentPeaks = instrumentPeaks;
    renderSong(*engine, outputBuffer, options);
    return 0;
}

// The export's own thread writes while the others render.
int writeWav() {
    RenderOptions options;
    options.threads = renderThreads > 1 ? renderThreads - 1 : 1;
    int status = writeWavFile(*engine, outputBuffer, kWavFileName, options);
    std::fflush(stdout);
    return status;
}

}  // namespace

extern "C" {

// The start of a run: the banner and the check of the song data. The run's work will take
// `threads` threads, as many as the page has made ready for the module (one: none beside the
// worker's). Returns 0, or 70 when the data breaks a rule the engine relies on.
EMSCRIPTEN_KEEPALIVE int pelloquinStart(unsigned threads) {
    // emscripten's file system starts with a umask of 0777, which would leave the WAV file
    // readable by nobody, the page included: the usual one instead.
    ::umask(022);
    renderThreads = threads > 0 ? threads : 1;
    engine = startProgram();
    std::fflush(stdout);
    return engine ? 0 : kBrokenSongStatus;
}

// The WAV export into the module's file system, where the page picks the file up.
// Module.onRunDone gets its exit status.
EMSCRIPTEN_KEEPALIVE void pelloquinWriteWav() { startWork(writeWav); }

// Live playback's render: the page's audio worklet plays the frames as they are published.
// Module.onRunDone is called when every frame is.
EMSCRIPTEN_KEEPALIVE void pelloquinRenderLive() {
    std::fputs(kPlayingText, stdout);
    std::fflush(stdout);
    startWork(renderLive);
}

// Where the page finds the tune, its progress and its peaks in the module's memory (byte
// offsets), and their sizes.
EMSCRIPTEN_KEEPALIVE uintptr_t pelloquinOutputAddress() {
    return reinterpret_cast<uintptr_t>(outputBuffer);
}
EMSCRIPTEN_KEEPALIVE uintptr_t pelloquinFramesDoneAddress() {
    static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);
    return reinterpret_cast<uintptr_t>(&framesRendered);
}
EMSCRIPTEN_KEEPALIVE uintptr_t pelloquinPeaksAddress() {
    return reinterpret_cast<uintptr_t>(instrumentPeaks);
}
EMSCRIPTEN_KEEPALIVE uint32_t pelloquinTotalFrames() { return kTotalFrames; }
EMSCRIPTEN_KEEPALIVE uint32_t pelloquinBlockFrames() { return kBlockFrames; }
EMSCRIPTEN_KEEPALIVE int pelloquinInstrumentCount() { return kInstrumentCount; }
// The threads the run's work took.
EMSCRIPTEN_KEEPALIVE unsigned pelloquinRenderThreads() { return renderThreads; }

// Whether an instrument's chain has a unit that writes its OutputBlock (an Out), through which
// it is heard; one without only modulates others.
EMSCRIPTEN_KEEPALIVE int pelloquinInstrumentHasOutput(int instrument) {
    const ChainRange& chain = engine->chains[instrument];
    for (int unit = chain.begin; unit < chain.end; ++unit) {
        if (writesOutputBlock(engine->units[unit])) return 1;
    }
    return 0;
}

}  // extern "C"
