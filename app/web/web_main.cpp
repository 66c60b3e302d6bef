// The program in a browser. The page starts one Web Worker for as long as it is open; the
// worker loads this module, which renders the tune once, and calls these functions for each
// run of the program (play, or write the WAV file), all from that one render. Standard output
// reaches the page's console line by line.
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
#include "app/web/rendered_wav.h"
#include "engine/chain.h"
#include "engine/render.h"
#include "song/timing.h"

namespace {

constexpr uint32_t kTotalBlocks = (kTotalFrames + kBlockFrames - 1) / kBlockFrames;

// The whole rendered tune, zero (silence) until rendered. The module's memory is shared, so
// the page's audio worklet reads the frames below framesRendered from here, and the page
// the instruments' peaks of the blocks they fill and the frames the WAV export has written.
float outputBuffer[kTotalFrames * kChannels];
std::atomic<uint32_t> framesRendered{0};
float instrumentPeaks[kTotalBlocks * kInstrumentCount];
std::atomic<uint32_t> framesWritten{0};
std::unique_ptr<Engine> engine;

// The threads the page gives a render.
unsigned renderThreads = 1;

// The works the worker's script starts, by the numbers it knows them by (Module.onWorkDone):
// the render, and a WAV export, which may run while the render does.
enum Work : int { kRenderWork = 0, kWavWork = 1 };
int renderTune();
int writeWav();

// Tells the worker's script that a work is done, with its status; on the worker's own
// thread, where the script runs.
EM_JS(void, reportDone, (int work, int status), { Module.onWorkDone(work, status); });

void* runWork(void* argument) {
    auto work = static_cast<Work>(reinterpret_cast<intptr_t>(argument));
    int status = work == kRenderWork ? renderTune() : writeWav();
    emscripten_async_run_in_main_runtime_thread(EM_FUNC_SIG_VII, reportDone, static_cast<int>(work), status);
    return nullptr;
}

// With threads, a work gets one of its own: the worker's thread then stays free for what
// the module's threads ask of it, as the browser starts every thread and writes every file
// through it. With one thread the work runs here; so it does, on one thread, should its own
// not start (the render then starts none either: this thread could not start them).
void startWork(Work work) {
    pthread_t thread;
    void* argument = reinterpret_cast<void*>(static_cast<intptr_t>(work));
    if (renderThreads > 1 && pthread_create(&thread, nullptr, runWork, argument) == 0) {
        pthread_detach(thread);
        return;
    }
    renderThreads = 1;
    runWork(argument);
}

// The page's one render, for playback, its pictures and the WAV file: on every thread.
int renderTune() {
    RenderOptions options;
    options.threads = renderThreads;
    options.framesDone = &framesRendered;
    options.instrumentPeaks = instrumentPeaks;
    renderSong(*engine, outputBuffer, options);
    return 0;
}

// On a thread of its own (the page makes one ready beside the render's), behind the render
// where it still runs.
int writeWav() { return writeRenderedWav(outputBuffer, framesRendered, framesWritten, kWavFileName); }

}  // namespace

extern "C" {

// The start of the first run: the banner and the check of the song data. The render will
// take `threads` threads, as many as the page has made ready for it (one: none beside the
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

// The page's render, once, as soon as the banner is out: the page pictures the tune as the
// frames are published, and plays them. Module.onWorkDone is called when every frame is.
EMSCRIPTEN_KEEPALIVE void pelloquinRender() { startWork(kRenderWork); }

// A later run starts as the program does, with the banner (the song data checked already).
EMSCRIPTEN_KEEPALIVE void pelloquinPrintBanner() {
    std::fputs(kBanner, stdout);
    std::fflush(stdout);
}

// Live playback: the page's audio worklet plays the render's frames as they are published.
EMSCRIPTEN_KEEPALIVE void pelloquinPlay() {
    std::fputs(kPlayingText, stdout);
    std::fflush(stdout);
}

// The WAV export into the module's file system, where the page picks the file up.
// Module.onWorkDone gets its exit status.
EMSCRIPTEN_KEEPALIVE void pelloquinWriteWav() { startWork(kWavWork); }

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
EMSCRIPTEN_KEEPALIVE uintptr_t pelloquinFramesWrittenAddress() {
    return reinterpret_cast<uintptr_t>(&framesWritten);
}
EMSCRIPTEN_KEEPALIVE uint32_t pelloquinTotalFrames() { return kTotalFrames; }
EMSCRIPTEN_KEEPALIVE uint32_t pelloquinBlockFrames() { return kBlockFrames; }
EMSCRIPTEN_KEEPALIVE int pelloquinInstrumentCount() { return kInstrumentCount; }
// The threads the render took.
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
