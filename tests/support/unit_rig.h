// Running single units of a small song: a unit placed at a chosen SignalStack depth, one run
// of it on a stack of the test's choosing, and the silent-voice probe.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "tests/support/chain_rig.h"
#include "tests/support/test_song.h"

// A chain that runs `unit` at SignalStack depth `depth` and ends with the stack empty: as many
// PushNotes before it (so it sits at chain position `depth`), and Pops behind it.
TestChain atDepth(int depth, const TestUnit& unit);

// An engine for a song that must be sound: the engine trusts its data unchecked.
std::unique_ptr<Engine> makeCheckedEngine(const TestSong& song);

// The stack's values, top first.
std::vector<double> topFirst(const SignalStack& stack);
double top(const SignalStack& stack);

// Runs the unit at `position` of a record's chain once, on a stack that holds `values` (top
// first; as many values as the chain has on its stack when it reaches that unit), and returns
// the stack the unit leaves.
// Its Accumulate reads `mix`, or the records' OutputBlocks as they stand.
SignalStack runUnitAt(Engine& engine, int record, int position, std::vector<double> values = {},
                      const MixView* mix = nullptr);

// One unit under test, at SignalStack depth `depth` of record 0's chain (see atDepth), and a
// fresh engine made for it.
struct UnitRig {
    explicit UnitRig(const TestUnit& unit, int depth = 0, std::vector<uint16_t> delayTimes = {});

    VoiceRecord& voice() { return engine->record(0); }
    UnitSlot& slot() { return voice().slots[position]; }
    // One run of the unit on a stack holding `values` (top first); the stack it leaves.
    SignalStack run(std::vector<double> values = {}) {
        return runUnitAt(*engine, 0, position, std::move(values));
    }

    TestSong song;
    std::unique_ptr<Engine> engine;
    int position;  // in the chain, and so the unit's UnitSlot
};

// Twelve OutputBlocks for Accumulate to read (stride 1): the eleven instruments' and, behind
// them, one that a correct Accumulate never reaches.
struct TestMix {
    OutputBlock blocks[kVoiceCount] = {};

    MixView view() const { return {blocks, 1}; }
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
