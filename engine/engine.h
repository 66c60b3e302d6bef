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

// Values passed between the units of one chain, carried in double precision.
struct SignalStack {
    double values[kSignalStackDepth];
    int depth = 0;

    void push(double value) { values[depth++] = value; }
    double pop() { return values[--depth]; }
    double& top() { return values[depth - 1]; }
    double& below() { return values[depth - 2]; }
};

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
    // Store and GlobalStore: the cell written.
    Cell* target;
};

struct ChainRange {
    int begin;  // index into Engine::units
    int end;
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

    // Written while rendering, each by one thread, each on a cache line of its own.
    alignas(64) int32_t noiseState = 1;
    // Where Accumulate finds the OutputBlocks of records 0 to 10 for the current sample:
    // record i's at mix[i * mixStride].
    alignas(64) const OutputBlock* mix = nullptr;
    uint32_t mixStride = 1;

    VoiceRecord& record(int index) { return records[index].voice; }
};

// A fresh engine for a song: every record and line zero, the noise state 1. The song data
// must pass checkSong (song_check.h); the engine trusts it from here on.
std::unique_ptr<Engine> makeEngine(const SongData& song);

// Runs the chain of a record once: one sample of that voice.
void runChain(Engine& engine, int record);

// Runs one unit of a chain; the stack is set to the depth the unit starts at.
void runUnit(VoiceRecord& voice, PreparedUnit& unit, SignalStack& stack, Engine& engine);
