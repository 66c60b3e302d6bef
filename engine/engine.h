// All state of the synthesizer, in one plain struct: the voice records, the delay-line
// area, the noise generator and the chains, decoded once from the song's streams. How a
// render runs them (its plan, and the buffers of a block render) is not kept here.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "song/voice.h"
#include "song/song.h"
#include "units/unit_run.h"

// A chain's units, [begin, end) of Engine::units.
struct ChainRange {
    int begin;
    int end;

    int length() const { return end - begin; }
};

// A voice record on cache lines of its own: voices run on different threads, and one
// voice's OutputBlock must not share a line with the next voice's header. Addressing is
// unchanged: Store and GlobalStore targets are resolved to cells when the engine is made.
struct alignas(64) RecordStorage {
    VoiceRecord voice;
};

struct Engine {
    // Fixed before rendering, but for each Oscillator's PitchMemo, which the one thread that
    // runs the unit keeps up to date.
    SongData song;
    std::vector<PreparedUnit> units;  // all twelve chains, record 0's first
    ChainRange chains[kVoiceCount];

    RecordStorage records[kVoiceCount];
    std::vector<DelayLine> delayLines;  // sized to the lines the song takes, plus one tail
    std::vector<float> delayRings;      // the lines' samples, each line at its own length

    // Written while rendering, by one thread, on a cache line of its own.
    alignas(64) int32_t noiseState = 1;

    VoiceRecord& record(int index) { return records[index].voice; }
};

// The records' own OutputBlocks as they stand, for Accumulate: the view of the sample loop.
// The records lie one after another, each OutputBlock a whole number of blocks from the next
// one's.
inline MixView recordOutputs(const Engine& engine) {
    static_assert(sizeof(RecordStorage) % sizeof(OutputBlock) == 0);
    return {&engine.records[0].voice.output, sizeof(RecordStorage) / sizeof(OutputBlock)};
}

// A fresh engine for a song: every record and line zero, the noise state 1. The song data
// must pass checkSong (song_check.h); the engine trusts it from here on.
std::unique_ptr<Engine> makeEngine(const SongData& song);

// Runs the chain of a record once: one sample of that voice, as the plain sample loop runs it,
// every unit with the given wiring (kPlainWiring, or kMutedPlainWiring for an instrument left
// out of the mix). Its Accumulate units read the instruments' OutputBlocks as they stand.
void runChain(Engine& engine, int record, const UnitWiring& wiring = kPlainWiring);

// Runs one unit over the samples of a run (dispatch by opcode).
void runUnit(const UnitRun& run);

