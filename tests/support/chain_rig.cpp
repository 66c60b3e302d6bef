/*
 * Runs prepared units through runUnit for a single sample, on a stack of the caller's or one local
 * to the call. The voice's header is taken before the first unit runs, and the engine's noise
 * state is passed along, so it carries on from one run to the next.
 */
#include "tests/support/chain_rig.h"

#include "engine/sequencer.h"
#include "engine/unit_table.h"

void runUnitOnStack(Engine& engine, int record, PreparedUnit& unit, SignalStack& stack, const MixView& mix) {
    VoiceRecord& voice = engine.record(record);
    VoiceHeader header = sampleHeader(voice);
    runUnit(UnitRun{voice, unit, kPlainWiring, {stack.values, 1}, &header, nullptr, mix, engine.noiseState, 0, 1});
    // The depth is worked out from the prepared unit: one that starts at depth 2 with a change of
    // -1 leaves 1.
    stack.depth = unit.stackDepth + unit.stackEffect.change;
}

void runChainWithMix(Engine& engine, int record, const MixView& mix) {
    VoiceRecord& voice = engine.record(record);
    double stack[kSignalStackDepth];
    VoiceHeader header = sampleHeader(voice);  // as the chain starts: the same for all its units
    const ChainRange& chain = engine.chains[record];
    for (int i = chain.begin; i < chain.end; ++i) {
        runUnit(UnitRun{voice, engine.units[i], kPlainWiring, {stack, 1}, &header, nullptr, mix, engine.noiseState, 0, 1});
    }
}
