// All state of the synthesizer, in one plain struct: the voice records, the delay-line
// area, the noise generator and the chains, decoded once from the song's streams.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/voice.h"
#include "song/song.h"

constexpr int kSignalStackDepth = 8;
constexpr int kParamBlockSize = 16;
constexpr int kMaxParamBytes = 8;
constexpr int kDelayRingSize = 65536;
constexpr int kMaxDelayTimes = 19;  // a Delay unit's lines index at most this many lengths

// Frames per block: the render runs every unit over a block of samples at a time where the
// song allows it (render_plan.h).
constexpr uint32_t kBlockFrames = 1024;

// Values passed between the units of one chain, carried in double precision. The depth of
// every unit is fixed by the song (PreparedUnit::stackDepth), so units address the stack by
// depth; over a block, each depth holds a row of values, one per sample: row(d)[j]. A unit
// thus reads and writes its few rows contiguously.
struct StackRows {
    double* base;
    uint32_t stride;  // samples per row

    double* row(int depth) const { return base + depth * stride; }
};

// The stack of one chain at one sample.
struct SignalStack {
    double values[kSignalStackDepth];
    int depth = 0;  // after the last unit run: the depth it left
};

// Block data (stacks, headers, feeds, noise) exists in two sets, used by alternate blocks, so
// that the parts of one chain can work on neighbouring blocks at the same time.
constexpr int kBufferSets = 2;

// The voice's header as its chain sees it at one sample.
struct VoiceHeader {
    int32_t note;
    int32_t releaseCount;
    bool noteOn;  // the sample began with a note-on
};

// A cell that other units write, as its reader sees it at each sample of a block.
// values[j + 1] and written[j + 1] are what the writer did at sample j; entry 0 carries the
// previous block's last sample.
struct Feed {
    uint8_t field;
    uint8_t lag;  // 0: written before the reader in the same sample; 1: in the sample before
    const float* values[kBufferSets];
    const uint8_t* written[kBufferSets];  // null: written every sample (a Store)
};

constexpr int kMaxFeeds = 8;


// One delay line. The DC-blocker fields belong to the Delay unit whose last line is the
// record before this one (its "tail record"). They sit on their own cache line because that
// unit and the one that owns this line may run on different threads.
struct DelayLine {
    alignas(64) int32_t writeIndex;
    float dampState;
    alignas(64) float dcPrevInput;
    float dcPrevOutput;
    alignas(64) float ring[kDelayRingSize];
};

struct Engine;

// A unit of a chain, with its parameter bytes decoded and everything that follows from
// them alone (targets, delay lines, rates) worked out once when the engine is made.
// Aligned to a cache line so that units of chains on different threads never share one.
struct alignas(64) PreparedUnit {
    uint8_t opcode;
    uint8_t slotIndex;  // position in the chain: the unit's UnitSlot
    // SignalStack depth when the unit starts. The song fixes it, so setting it before each
    // unit keeps the units of a chain from waiting on one another's stack bookkeeping.
    uint8_t stackDepth;
    float param[kMaxParamBytes];  // ParamBlock entries: byte / 128
    uint8_t raw[kMaxParamBytes];  // the same bytes, undecoded

    // Envelope: stageRate by stage (0, 1 and 3 used).
    double stageRate[4];
    // Oscillator: waveshape curve of its fixed amount; the last pitch and its increment.
    double shapeCurve;
    double lastPitch;
    double lastIncrement;
    // Delay: its lines, their lengths and the tail record that holds its DC blocker.
    DelayLine* lines;
    DelayLine* tail;
    int lineCount;
    uint16_t lineLength[kMaxDelayTimes];
    // Store and GlobalStore: the cell written, or when a reader later in the block needs
    // every sample's value, the arrays it is kept in (Feed).
    Cell* target;
    float* feedValues[kBufferSets];
    uint8_t* feedWritten[kBufferSets];
    // Oscillator in noise mode: the block's noise values, drawn in the order the chains run.
    double* noise[kBufferSets];
    // A unit that runs over a block after the chain's note-on handling clears its own slot at
    // the sample of a note-on, and takes the values that other units feed it.
    bool clearsOwnSlot;
    int feedCount;
    Feed feeds[kMaxFeeds];
};

struct ChainRange {
    int begin;  // index into Engine::units
    int end;
    // Units [begin, begin + sampleMajorUnits) run one sample at a time; the rest over blocks.
    int sampleMajorUnits;
};

// A voice record on cache lines of its own: voices run on different threads, and one
// voice's OutputBlock must not share a line with the next voice's header. Addressing is
// unchanged: Store and GlobalStore targets are resolved to cells when the engine is made.
struct alignas(64) RecordStorage {
    VoiceRecord voice;
};

struct Engine {
    // Read-only while rendering.
    SongData song;
    std::vector<PreparedUnit> units;  // all twelve chains, record 0's first
    ChainRange chains[kVoiceCount];

    RecordStorage records[kVoiceCount];
    std::vector<DelayLine> delayLines;  // sized to the lines the song takes, plus one tail
    // The arrays behind feeds and noise values, when the render runs blocks.
    std::vector<std::vector<float>> feedValues;
    std::vector<std::vector<uint8_t>> feedWritten;
    std::vector<std::vector<double>> noiseValues;

    // Written while rendering, by one thread, on a cache line of its own.
    alignas(64) int32_t noiseState = 1;
    // When runChain runs one chain on its own: where its Accumulate finds the OutputBlocks of
    // records 0 to 10 (record i's at mix[i * mixStride]); null for the records' own. The
    // render hands Accumulate its mix through UnitRun instead.
    const OutputBlock* mix = nullptr;
    uint32_t mixStride = 1;

    VoiceRecord& record(int index) { return records[index].voice; }
};

// A fresh engine for a song: every record and line zero, the noise state 1. The song data
// must pass checkSong (song_check.h); the engine trusts it from here on.
std::unique_ptr<Engine> makeEngine(const SongData& song);

// Runs the chain of a record once: one sample of that voice.
void runChain(Engine& engine, int record);

// What a unit sees while it runs over samples [first, end) of a block.
struct UnitRun {
    VoiceRecord& voice;
    PreparedUnit& unit;
    StackRows stack;            // the chain's SignalStack over the block
    const VoiceHeader* header;  // header[j]
    OutputBlock* outputs;       // Out: outputs[j] gets the record's OutputBlock; may be null
    const OutputBlock* mix;     // Accumulate: record i's OutputBlock at sample j is
    uint32_t mixStride;         //   mix[i * mixStride + j]
    Engine& engine;
    uint32_t first;
    uint32_t end;
    int set = 0;                // which set of block data (kBufferSets) this block uses
};

// Runs one unit over the samples of a run (dispatch by opcode).
void runUnit(const UnitRun& run);

// Runs one unit for one sample on a plain stack; stack.depth becomes what the unit left.
void runUnit(VoiceRecord& voice, PreparedUnit& unit, SignalStack& stack, Engine& engine);
