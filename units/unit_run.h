// What a unit sees of the engine: its decoded bytes, its voice, the stack it works on, the
// values others feed it, and the shared state it may touch. Nothing else of the engine is
// visible to a unit.
#pragma once

#include <cstdint>

#include "song/voice.h"
#include "units/vector_path.h"

constexpr int kSignalStackDepth = 8;
constexpr int kMaxParamBytes = 8;
constexpr int kMaxDelayTimes = 19;  // a Delay unit's lines index at most this many lengths

// Frames per block: the render runs every unit over a block of samples at a time where the
// song allows it (engine/blocks/render_plan.h). Larger blocks mean fewer waits between threads
// and fewer stretch starts; on the tune 2,048 ran faster than 1,024.
constexpr uint32_t kBlockFrames = 2048;

// Block data (stacks, headers, feeds, noise) exists in up to six sets, used by blocks in
// turn, so that the parts of one chain can work on blocks up to four apart at the same time
// and still have a set to write into (engine/blocks/schedule.h): a writer then runs up to five
// blocks ahead of its readers before it waits for them. Six took the export on all cores to
// 0.91 and 0.94 of its time with four (15 and 21 paired runs), for 2.5 MB more.
constexpr int kBufferSets = 6;

// Values passed between the units of one chain, carried in double precision. The depth of
// every unit is fixed by the song (DecodedUnit::stackDepth), so units address the stack by
// depth; over a block, each depth holds a row of values, one per sample: row(d)[j]. A unit
// thus reads and writes its few rows contiguously.
struct StackRows {
    double* base;
    uint32_t stride;  // samples per row

    double* row(int depth) const { return base + depth * stride; }
};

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
// unit and the one that owns this line may run on different threads. The ring holds as many
// samples as the line is long (Engine::delayRings): it wraps there.
struct DelayLine {
    alignas(64) int32_t writeIndex;
    float dampState;
    float* ring;
    alignas(64) float dcPrevInput;
    float dcPrevOutput;
};

// What a unit takes from the SignalStack (or reads on it), and how it changes the depth.
struct StackEffect {
    int needs;
    int change;
};

// What a unit's parameter bytes fix, worked out once when the engine is made: its place, its
// decoded parameters and everything that follows from them alone (its stack effect and
// whether it draws noise, as the unit table tells them; targets, lines, rates).
struct DecodedUnit {
    uint8_t opcode;
    uint8_t slotIndex;  // position in the chain: the unit's UnitSlot
    // SignalStack depth when the unit starts. The song fixes it, so setting it before each
    // unit keeps the units of a chain from waiting on one another's stack bookkeeping.
    uint8_t stackDepth;
    StackEffect stackEffect;
    bool drawsSharedNoise;  // from the one noise generator that all voices share
    float param[kMaxParamBytes];  // ParamBlock entries: byte / 128
    uint8_t raw[kMaxParamBytes];  // the same bytes, undecoded

    // Envelope: stageRate by stage (0, 1 and 3 used).
    double stageRate[4];
    // Oscillator: waveshape curve of its fixed amount.
    double shapeCurve;
    // Delay: its lines, their lengths and the tail record that holds its DC blocker.
    DelayLine* lines;
    DelayLine* tail;
    int lineCount;
    uint16_t lineLength[kMaxDelayTimes];
    // Store and GlobalStore: the cell written.
    Cell* target;
};

// What the fast paths of a block render (engine/blocks/fast_paths.h) decided for one unit:
// all null or false where the unit runs the plain way.
struct FastPathWiring {
    // Store: an earlier Store of the chain writes the same values (the same scale of the
    // same top), and this one's reader takes that one's feed: this one writes nothing.
    bool writesNothing;
    // Oscillator whose twin follows it (the next unit, the same in everything but what feeds
    // its gain): the block's shaped waveform, which the twin takes instead of computing it.
    double* waveform[kBufferSets];
    // The twin: the wiring of the Oscillator before it, whose waveform and slot state it
    // takes. The two run in one step.
    const struct UnitWiring* twinOf;
    // An Oscillator whose waveform its chain's notes step writes into `waveform` (computed
    // there, or replayed by the note memo: ChainFastPaths::memoWaveform): over the block it
    // only applies its gain, and takes its phase and gate level from the notes step's own
    // run of it, whose slot after the block is in givenState. Null: none.
    const UnitSlot* givenState[kBufferSets];
    // The first Delay of a stereo pair (Delay, Swap, Delay, Swap): the second, whose lines it
    // runs over the row below its own in the same loop.
    const struct PreparedUnit* stereoPartner;
    // An Accumulate: a later one of its chain whose pair it sums in the same pass over the
    // mix (no unit between them reaches that pair's rows).
    const struct PreparedUnit* alsoSums;
    // An Accumulate whose sums the block's steps formed on the way, each instrument's added to
    // those before it (addToRunningMix): the block's sums, for each set. Null: it sums them.
    const double* summedMix[kBufferSets];
};

// What the plan of a block render decided for one unit, which its block loop takes as it
// runs: the render's program holds one for each unit (engine/blocks/block_program.h). All
// null or zero when units run one sample at a time (kPlainWiring).
struct UnitWiring {
    // Store and GlobalStore: when a reader later in the block needs every sample's value,
    // the arrays it is kept in (Feed) instead of the target cell.
    float* feedValues[kBufferSets];
    uint8_t* feedWritten[kBufferSets];
    // Oscillator in noise mode: the block's noise values, drawn in the order the chains run.
    double* noise[kBufferSets];
    // A unit that runs over a block after the chain's note-on handling clears its own slot at
    // the sample of a note-on, and takes the values that other units feed it.
    bool clearsOwnSlot;
    // Which build of the vector loops it runs (the same bytes from each).
    VectorPath vectorPath;
    // A unit that writes its record's OutputBlock (an Out) of an instrument left out of the
    // mix (RenderOptions::mutedInstruments): it writes silence there instead of its pair. Its
    // chain runs as ever, and so does what it writes into other records.
    bool outputMuted;
    int feedCount;
    Feed feeds[kMaxFeeds];
    FastPathWiring fast;
};

// The wiring of a unit that runs one sample at a time: nothing but its record; and the same
// in a chain whose instrument is left out of the mix.
inline constexpr UnitWiring kPlainWiring{};
constexpr UnitWiring mutedPlainWiring() {
    UnitWiring wiring{};
    wiring.outputMuted = true;
    return wiring;
}
inline constexpr UnitWiring kMutedPlainWiring = mutedPlainWiring();

// The Oscillator's last pitch and the phase increment computed for it. It changes while
// rendering, and only the one thread that runs the unit reads or writes it.
struct PitchMemo {
    double pitch;
    double increment;
};

// A unit of a chain, ready to run. Aligned to a cache line so that units of chains on
// different threads never share one.
struct alignas(64) PreparedUnit : DecodedUnit {
    PitchMemo pitchMemo;
};

// Where Accumulate finds the instruments' OutputBlocks: record i's at sample j of a run is
// blocks[i * stride + j].
struct MixView {
    const OutputBlock* blocks;
    uint32_t stride;

    const OutputBlock& at(int record, uint32_t j) const { return blocks[record * stride + j]; }
};

// What a unit sees while it runs over samples [first, end) of a block.
struct UnitRun {
    VoiceRecord& voice;
    PreparedUnit& unit;
    const UnitWiring& wiring;   // what the plan decided for it, if it runs over blocks
    StackRows stack;            // the chain's SignalStack over the block
    const VoiceHeader* header;  // header[j]
    OutputBlock* outputs;       // Out: outputs[j] gets the record's OutputBlock; may be null
    MixView mix;                // Accumulate
    int32_t& noiseState;        // the one noise generator's state
    uint32_t first;
    uint32_t end;
    int set = 0;  // which set of block data (kBufferSets) this block uses
};
