// Small songs for tests: a few chains written as units and their parameter bytes, and the
// helpers that run one unit of such a song on a SignalStack of the test's choosing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "song/song.h"

// One unit of a test chain: its opcode and exactly its parameter bytes.
struct TestUnit {
    uint8_t opcode;
    std::vector<uint8_t> params;
};
using TestChain = std::vector<TestUnit>;

// A song of the given chains, record 0's first; the records without a chain get an empty
// one. Every pattern is silent, and the line lengths are the tune's unless others are given.
// It owns the streams an engine made from it reads, so it must outlive that engine.
class TestSong {
public:
    explicit TestSong(std::vector<TestChain> chains, std::vector<uint16_t> delayTimes = {});
    TestSong(const TestSong&) = delete;
    TestSong& operator=(const TestSong&) = delete;

    const SongData& data() const { return data_; }

private:
    std::vector<uint8_t> commands_;
    std::vector<uint8_t> params_;
    std::vector<uint8_t> patternList_;
    std::vector<uint8_t> patternTable_;
    std::vector<uint16_t> delayTimes_;
    SongData data_;
};

// StackOp units by what they do.
TestUnit pushNote();  // pushes note / 128
TestUnit pop();
TestUnit addPop();

// A chain that runs `unit` at SignalStack depth `depth` and ends with the stack empty: as many
// PushNotes before it (so it sits at chain position `depth`), and Pops behind it.
TestChain atDepth(int depth, const TestUnit& unit);

// Runs the unit at `position` of a record's chain once, on a stack that holds `topFirst` (top
// first; as many values as the chain has on its stack when it reaches that unit), and returns
// the stack the unit leaves.
SignalStack runUnitAt(Engine& engine, int record, int position, std::vector<double> topFirst = {});

// One unit under test, at SignalStack depth `depth` of record 0's chain (see atDepth), and a
// fresh engine made for it.
struct UnitRig {
    explicit UnitRig(const TestUnit& unit, int depth = 0, std::vector<uint16_t> delayTimes = {});

    VoiceRecord& voice() { return engine->record(0); }
    UnitSlot& slot() { return voice().slots[position]; }
    // One run of the unit on a stack holding `topFirst`; the stack it leaves.
    SignalStack run(std::vector<double> topFirst = {}) {
        return runUnitAt(*engine, 0, position, std::move(topFirst));
    }

    TestSong song;
    std::unique_ptr<Engine> engine;
    int position;  // in the chain, and so the unit's UnitSlot
};

// Twelve OutputBlocks for Accumulate to read (engine.mix, stride 1): the eleven instruments'
// and, behind them, one that a correct Accumulate never reaches.
struct TestMix {
    OutputBlock blocks[kVoiceCount] = {};

    void attachTo(Engine& engine) {
        engine.mix = blocks;
        engine.mixStride = 1;
    }
};

// The silent-voice probe. Record 0's chain is an Accumulate of the main pair, the units under
// test, and an Out whose gains no other unit uses. The units under test must leave the pair
// in place for the Out, so it shows what they did to it; and because the Out takes its bytes
// after theirs, its output also shows that every unit before it took its own bytes.
constexpr uint8_t kProbeMainGain = 100;  // 0.78125
constexpr uint8_t kProbeAuxGain = 50;    // 0.390625
constexpr float kProbeLeft = 0.75f;      // the pair Accumulate finds in the mix
constexpr float kProbeRight = -0.25f;
constexpr float kProbeAuxLeft = 0.5f;    // the aux pair, for an Accumulate with selector 8
constexpr float kProbeAuxRight = 0.125f;

TestChain silentVoiceProbe(const TestChain& unitsUnderTest);
// The mix the probe's Accumulate reads: record 0's pairs as above, every other block zero.
TestMix probeMix();
// Runs record 0's chain once with `note` 0.
void runSilentProbe(Engine& engine, TestMix& mix);
// Checks that record 0's OutputBlock holds the probe gains times the pair (left, right).
void expectProbeOutput(Engine& engine, double left, double right);
