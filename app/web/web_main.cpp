// The program in a browser. The page starts one Web Worker for as long as it is open; the
// worker loads this module, which renders the tune once as the page loads, and calls these
// functions for each run of the program (play, or write the WAV file), all from that render,
// or from a render of the mix without the instruments the visitor has muted. Standard output
// reaches the page's console line by line.
#include <emscripten/em_js.h>
#include <emscripten/emscripten.h>
#include <emscripten/threading.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/run_mode.h"
#include "app/web/rendered_wav.h"
#include "engine/chain.h"
#include "engine/render.h"
#include "song/timing.h"

namespace {

constexpr uint32_t kTotalBlocks = (kTotalFrames + kBlockFrames - 1) / kBlockFrames;

// A render of the tune, zero (silence) until rendered: its frames, the count of those final,
// and the instruments' peaks of the blocks they fill. The module's memory is shared, so the
// page's audio worklet reads the frames below framesDone from here, and the page the peaks.
struct TuneRender {
    float output[kTotalFrames * kChannels];
    std::atomic<uint32_t> framesDone{0};
    float peaks[kTotalBlocks * kInstrumentCount];
};

// The page's renders: the tune as it loads, and the mixes without some instruments that the
// visitor asks for, each in the render the page is not playing (a mix that is heard, or being
// written, is never rendered over). Memory that no render has touched yet costs nothing.
constexpr int kRenders = 2;
TuneRender renders[kRenders];
std::atomic<uint32_t> framesWritten{0};
std::unique_ptr<Engine> engine;  // the song's, checked; each render takes a fresh one

// The threads the page gives a render.
unsigned renderThreads = 1;

// The works the worker's script starts, by the numbers it knows them by (Module.onWorkDone):
// a render, and a WAV export, which may run while a render does. One of each at a time, as
// the page asks for them: what the next one is to do.
enum Work : int { kRenderWork = 0, kWavWork = 1 };
struct WorkOrder {
    int render = 0;  // which of the renders it makes or writes
    InstrumentSet muted = 0;
};
WorkOrder renderOrder;
WorkOrder wavOrder;
int renderTune();
int writeWav();

// Tells the worker's script that a work is done, with its status; on the worker's own
// thread, where the script runs.
EM_JS(void, reportDone, (int work, int render, int status), { Module.onWorkDone(work, render, status); });

void* runWork(void* argument) {
    auto work = static_cast<Work>(reinterpret_cast<intptr_t>(argument));
    int render = work == kRenderWork ? renderOrder.render : wavOrder.render;
    int status = work == kRenderWork ? renderTune() : writeWav();
    emscripten_async_run_in_main_runtime_thread(EM_FUNC_SIG_VIII, reportDone, static_cast<int>(work), render, status);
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

// A render for playback, its pictures and the WAV file, on every thread, from a fresh engine:
// the tune, or the mix without the muted instruments.
int renderTune() {
    TuneRender& into = renders[renderOrder.render];
    RenderOptions options;
    options.threads = renderThreads;
    options.framesDone = &into.framesDone;
    options.instrumentPeaks = into.peaks;
    options.mutedInstruments = renderOrder.muted;
    renderSong(*makeEngine(engine->song), into.output, options);
    return 0;
}

// Whether an instrument's chain has a unit that writes its OutputBlock (an Out), through which
// it is heard; one without only modulates others.
bool hasOutput(int instrument) {
    const ChainRange& chain = engine->chains[instrument];
    for (int unit = chain.begin; unit < chain.end; ++unit) {
        if (writesOutputBlock(engine->units[unit])) return true;
    }
    return false;
}

// The WAV file of a mix: the program's own name for the tune; for a mix without some
// instruments a name of its own, which says which: "vardo-pelloquin-without-3-7.wav", or,
// when fewer are heard than left out, "vardo-pelloquin-only-4.wav". Only instruments with an
// output count.
constexpr char kWavExtension[] = ".wav";  // the end of kWavFileName
std::string wavFileName(InstrumentSet muted) {
    std::string heard, left;
    int heardCount = 0, leftCount = 0;
    for (int instrument = 0; instrument < kInstrumentCount; ++instrument) {
        if (!hasOutput(instrument)) continue;
        bool isMuted = contains(muted, instrument);
        (isMuted ? left : heard) += "-" + std::to_string(instrument);
        ++(isMuted ? leftCount : heardCount);
    }
    if (leftCount == 0) return kWavFileName;
    std::string stem(kWavFileName, std::strlen(kWavFileName) - std::strlen(kWavExtension));
    return stem + (heardCount < leftCount ? "-only" + heard : "-without" + left) + kWavExtension;
}

// On a thread of its own (the page makes one ready beside the render's), behind the render
// where it still runs.
int writeWav() {
    const TuneRender& from = renders[wavOrder.render];
    return writeRenderedWav(from.output, from.framesDone, framesWritten, wavFileName(wavOrder.muted).c_str());
}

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

// A render into one of the page's renders, from its first frame: the tune as soon as the
// banner is out, later a mix without the muted instruments (a bit each). The page pictures
// it and plays it as the frames are published; Module.onWorkDone is called when every frame
// is. Its count of frames starts again at once, before this returns.
EMSCRIPTEN_KEEPALIVE void pelloquinRender(int render, unsigned muted) {
    renderOrder = {render, static_cast<InstrumentSet>(muted)};
    renders[render].framesDone.store(0, std::memory_order_release);
    startWork(kRenderWork);
}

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

// The WAV export of one of the renders, the mix without the muted instruments, into the
// module's file system under that mix's name, where the page picks the file up.
// Module.onWorkDone gets its exit status.
EMSCRIPTEN_KEEPALIVE void pelloquinWriteWav(int render, unsigned muted) {
    wavOrder = {render, static_cast<InstrumentSet>(muted)};
    startWork(kWavWork);
}

// The name of the WAV file of the mix without the muted instruments.
EMSCRIPTEN_KEEPALIVE const char* pelloquinWavName(unsigned muted) {
    static std::string name;
    name = wavFileName(static_cast<InstrumentSet>(muted));
    return name.c_str();
}

// Where the page finds each render's frames, progress and peaks in the module's memory (byte
// offsets), the export's progress, the song's notes, and their sizes.
EMSCRIPTEN_KEEPALIVE int pelloquinRenderCount() { return kRenders; }
EMSCRIPTEN_KEEPALIVE uintptr_t pelloquinOutputAddress(int render) {
    return reinterpret_cast<uintptr_t>(renders[render].output);
}
EMSCRIPTEN_KEEPALIVE uintptr_t pelloquinFramesDoneAddress(int render) {
    static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);
    return reinterpret_cast<uintptr_t>(&renders[render].framesDone);
}
EMSCRIPTEN_KEEPALIVE uintptr_t pelloquinPeaksAddress(int render) {
    return reinterpret_cast<uintptr_t>(renders[render].peaks);
}
EMSCRIPTEN_KEEPALIVE uintptr_t pelloquinPatternListAddress() {
    return reinterpret_cast<uintptr_t>(engine->song.patternList.data());
}
EMSCRIPTEN_KEEPALIVE uintptr_t pelloquinPatternTableAddress() {
    return reinterpret_cast<uintptr_t>(engine->song.patternTable.data());
}
EMSCRIPTEN_KEEPALIVE uint32_t pelloquinPatternTableBytes() {
    return static_cast<uint32_t>(engine->song.patternTable.size());
}
EMSCRIPTEN_KEEPALIVE uint32_t pelloquinPatternsPerTrack() { return kPatternsPerTrack; }
EMSCRIPTEN_KEEPALIVE uint32_t pelloquinTicksPerPattern() { return kTicksPerPattern; }
EMSCRIPTEN_KEEPALIVE uint32_t pelloquinSamplesPerTick() { return kSamplesPerTick; }
EMSCRIPTEN_KEEPALIVE uintptr_t pelloquinFramesWrittenAddress() {
    return reinterpret_cast<uintptr_t>(&framesWritten);
}
EMSCRIPTEN_KEEPALIVE uint32_t pelloquinTotalFrames() { return kTotalFrames; }
EMSCRIPTEN_KEEPALIVE uint32_t pelloquinBlockFrames() { return kBlockFrames; }
EMSCRIPTEN_KEEPALIVE int pelloquinInstrumentCount() { return kInstrumentCount; }
// The threads the render took.
EMSCRIPTEN_KEEPALIVE unsigned pelloquinRenderThreads() { return renderThreads; }

// Whether an instrument is heard through an output of its own; one without only modulates
// others.
EMSCRIPTEN_KEEPALIVE int pelloquinInstrumentHasOutput(int instrument) { return hasOutput(instrument) ? 1 : 0; }

}  // extern "C"
