// The render driver: the sequencer, the plain sample loop that defines the render, and the
// entry that runs it, over blocks and threads where the song allows.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/note_memo.h"
#include "engine/timing.h"

// Starts a thread that runs body. Throws std::system_error when the system refuses, as
// std::thread's constructor does.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// Where a block render's time went, for the benchmark's profile: filled when a caller hands
// one over (a render sample by sample fills nothing). Timing costs two clock reads a step and
// block, and two a unit and block.
struct RenderProfile {
    // The kinds of steps, as the profile names them.
    static constexpr const char* kNotesAndMemo = "notes and memo";  // note handling, memo
    static constexpr const char* kNoise = "noise";
    static constexpr const char* kBlockPart = "block part";
    static constexpr const char* kGlobalChain = "global chain";

    struct StepTime {
        const char* kind;  // one of the four above
        int record;
        int unitBegin;     // its units, [unitBegin, unitEnd) of Engine::units
        int unitEnd;
        int worker;
        double seconds;    // running, without the waits
    };
    std::vector<StepTime> steps;
    std::vector<double> unitSeconds;  // by index into Engine::units; units run over blocks
    std::vector<double> workerBusy;   // seconds per worker
    std::vector<double> workerWaiting;
    NoteMemoCounts memo[kVoiceCount];  // per record; zero where no memo ran
    std::vector<uint64_t> workerSleeps;  // waits per worker for work not yet done
};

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
    // The note memo's memory (engine/note_memo.h); 0 renders every note segment.
    size_t noteMemoBytes = kNoteMemoBytes;
};

// Renders the first options.frames frames of the tune into output, left then right, in
// order. Runs once per engine; the result is the same for every thread count.
void renderSong(Engine& engine, float* output, const RenderOptions& options = {});

// One sample of the tune, the plain way that defines the result: each instrument's NoteCode
// (at a tick's first sample) and its chain, in record order, then the global chain; the
// global voice's main pair, clamped, goes into frame[0] (left) and frame[1] (right).
void runSample(Engine& engine, uint32_t frame, float* out);

// The NoteCode of instrument i at tick t, and what it does: 1 holds, 2 to 127 start a note,
// the others release.
uint8_t noteCode(const SongData& song, int instrument, uint32_t tick);
constexpr uint8_t kHoldCode = 1;
inline bool isNoteOn(uint8_t code) { return static_cast<int8_t>(code) > 1; }
inline bool isRelease(uint8_t code) { return code != kHoldCode && !isNoteOn(code); }

// Applies the NoteCode of instrument i at tick t to its record; true for a note-on.
bool fetchNote(Engine& engine, int instrument, uint32_t tick);

// The voice-finished check: a voice whose first unit has reached kStageFinished falls silent.
void silenceIfFinished(VoiceRecord& voice);

// Runs chain i, then silences the voice if its first unit has finished.
void runInstrument(Engine& engine, int instrument);

// The output clamp: [-1, 1], and a NaN counts as 1.
float clampSample(float value);

// How loud an instrument's output is at one sample: the larger magnitude of its main pair,
// the part of the OutputBlock that the mix takes as it is.
inline float outputPeak(const OutputBlock& block) {
    return std::max(std::fabs(block.mainLeft.f()), std::fabs(block.mainRight.f()));
}
