// How a render is asked for, and how it tells its caller which frames are final.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "song/timing.h"
#include "song/voice.h"
#include "units/unit_run.h"
#include "units/vector_path.h"

struct RenderProfile;

// The note memo's memory for the whole render, shared among the chains it serves: enough for
// the tune's chains to keep every segment they can replay (they use 28 MB of it).
constexpr size_t kNoteMemoBytes = size_t{32} << 20;

// The fast paths a render over blocks may take (engine/blocks/fast_paths.h), each a shape of
// the song data that the plan recognises and that only makes the render faster. Switched
// off, the units it covers run the plain way; the bytes are the same either way. The note
// memo is switched off by RenderOptions::noteMemoBytes = 0, the AVX2 loops by vectorPath.
struct FastPathSwitches {
    bool leadLoop = true;         // an instrument's first Envelope over a tick in its own loop
    bool gainLoop = true;         // and with it the Store of its output into its own gain
    bool memoWaveform = true;     // the memo keeps the waveform of the Oscillator after its prefix
    bool twins = true;            // an Oscillator takes the waveform of the one before it
    bool sameValueStores = true;  // of Stores that write the same values, the first writes for all
    bool stereoDelays = true;     // Delay, Swap, Delay, Swap: the two Delays in one loop
    bool delayHalves = true;      // the global chain's stereo pair as two steps side by side
    bool sharedSums = true;       // two Accumulates of a chain in one pass over the mix
    bool chainPairs = true;       // units of two instruments in one loop
    // A notes step that would cost more than an even share of the work cut at a unit: the
    // memo keeps its rows there and the units after it run as steps of their own. Off unless
    // asked for: the units moved out of the memo run for every frame, not only for the ones
    // it does not replay, and with 15 CPUs the export took 1.67 times as long
    // (docs/performance.md).
    bool notesStages = false;
    // The mix summed instrument by instrument, not by the global chain. Off unless asked for:
    // with 7 CPUs it takes 0.86 of the export's wall time, with 15 1.08 (docs/performance.md).
    bool mixOnTheWay = false;
};

// A set of instruments: bit i for instrument i.
using InstrumentSet = uint16_t;
static_assert(kInstrumentCount <= 16);

constexpr bool contains(InstrumentSet set, int instrument) { return (set >> instrument) & 1u; }

// Starts a thread that runs body. Throws std::system_error when the system refuses, as
// std::thread's constructor does.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

struct RenderOptions {
    unsigned threads = 0;  // 0: every core this process may run on
    // When set, the count of finished frames is stored here (release) after every block,
    // so that a reader (acquire) may use every frame below it.
    std::atomic<uint32_t>* framesDone = nullptr;
    // When set, called with the same count after every block, on the thread that finished
    // it: for a caller that consumes the frames on the render's own thread, as it goes.
    std::function<void(uint32_t)> framesFinished = nullptr;
    // When set, room for kInstrumentCount floats per block of kBlockFrames frames (the last
    // block may be shorter): before a block's frames are announced, each instrument's peak
    // over the block (outputPeak of its OutputBlock, the largest of its samples) is stored
    // here, block after block, instrument after instrument. For meters; when null, the render
    // does none of this.
    float* instrumentPeaks = nullptr;
    uint32_t frames = kTotalFrames;       // how much of the tune, from its first frame
    ThreadStarter startThread = nullptr;  // null: std::thread
    RenderProfile* profile = nullptr;
    // The note memo's memory (engine/blocks/memo_plan.h); 0 renders every note segment.
    size_t noteMemoBytes = kNoteMemoBytes;
    FastPathSwitches fastPaths = {};
    // Whether a worker with nothing of its own to run runs another's step that can go on (the
    // schedule's workers are then each step's first choice, not its only one); off, each
    // step runs on its worker alone. The bytes are the same either way.
    bool dynamicDispatch = true;
    // The build of the vector loops to run (units/vector_path.h); unset, or one this CPU
    // cannot run: the fastest it can. Every path gives the same bytes.
    std::optional<VectorPath> vectorPath = std::nullopt;
    // Instruments left out of the mix, to hear the others without them: their chains run as
    // ever (so what they write into other instruments stays), but what writes their
    // OutputBlock writes silence, which the mix and the peaks then take. Empty: the tune.
    InstrumentSet mutedInstruments = 0;
};

// Tells the caller that the first `frames` frames are final: framesDone and framesFinished,
// where set.
void publishFrames(const RenderOptions& options, uint32_t frames);

// How loud an instrument's output is at one sample: the larger magnitude of its main pair,
// the part of the OutputBlock that the mix takes as it is.
inline float outputPeak(const OutputBlock& block) {
    return std::max(std::fabs(block.mainLeft.f()), std::fabs(block.mainRight.f()));
}

// Raises each instrument's peak to the loudest of its OutputBlocks at samples [first, end) of
// `outputs`: a block's peak (RenderOptions::instrumentPeaks) is the largest over its samples,
// from 0.
inline void raisePeaks(float* peaks, const MixView& outputs, uint32_t first, uint32_t end) {
    for (int instrument = 0; instrument < kInstrumentCount; ++instrument) {
        for (uint32_t j = first; j < end; ++j) {
            peaks[instrument] = std::max(peaks[instrument], outputPeak(outputs.at(instrument, j)));
        }
    }
}
