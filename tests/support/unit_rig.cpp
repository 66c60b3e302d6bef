/*
 * Builds small chains around units under test and runs them. UnitRig places one unit with atDepth
 * and runs it alone through runUnitAt, which fills the stack by hand; the probe functions instead
 * run record 0's whole chain on a known mix and check its output.
 */
#include "tests/support/unit_rig.h"

#include <gtest/gtest.h>

#include "engine/chain.h"
#include "engine/song_check.h"
#include "tests/support/float_bits.h"
#include "units/stack_op.h"

TestChain atDepth(int depth, const TestUnit& unit) {
    TestChain chain(depth, kPushNote);
    chain.push_back(unit);
    // The first byte goes along because it selects the operation of a stack unit. At depth 2, a
    // unit with change -1 is followed by one Pop.
    int change = stackEffect(unit.opcode, unit.params.empty() ? 0 : unit.params[0]).change;
    chain.insert(chain.end(), depth + change, kPop);
    return chain;
}

std::unique_ptr<Engine> makeCheckedEngine(const TestSong& song) {
    // A failed check marks the test but does not stop it; the engine is still made.
    EXPECT_EQ(checkSong(song.data()), "") << "the test's song";
    return makeEngine(song.data());
}

std::vector<double> topFirst(const SignalStack& stack) {
    // The top is values[depth - 1], so the unused cells above it are skipped: depth 2 gives
    // values[1], values[0].
    return {std::rbegin(stack.values) + (kSignalStackDepth - stack.depth),
            std::rend(stack.values)};
}

double top(const SignalStack& stack) { return stack.values[stack.depth - 1]; }

SignalStack runUnitAt(Engine& engine, int record, int position, std::vector<double> values,
                      const MixView* mix) {
    PreparedUnit& unit = engine.units[engine.chains[record].begin + position];
    EXPECT_EQ(unit.stackDepth, values.size()) << "values given to the unit at " << position;
    SignalStack stack{};
    stack.depth = static_cast<int>(values.size());
    // Reverses the order: {a, b} puts b in values[0] and a, the top, in values[1].
    for (int i = 0; i < stack.depth; ++i) stack.values[i] = values[stack.depth - 1 - i];
    runUnitOnStack(engine, record, unit, stack, mix ? *mix : recordOutputs(engine));
    return stack;
}

// song is declared before engine, so it is built first and the engine can be made from it.
UnitRig::UnitRig(const TestUnit& unit, int depth, std::vector<uint16_t> delayTimes)
    : song(std::vector<TestChain>{atDepth(depth, unit)}, std::move(delayTimes)),
      engine(makeCheckedEngine(song)),
      position(depth) {}

TestChain silentVoiceProbe(const TestChain& unitsUnderTest) {
    TestChain chain{{kAccumulate, {kSelectMain}}};
    chain.insert(chain.end(), unitsUnderTest.begin(), unitsUnderTest.end());
    chain.push_back({kOut, {kProbeMainGain, kProbeAuxGain}});
    return chain;
}

TestMix probeMix() {
    TestMix mix;
    mix.blocks[0].mainLeft.setF(kProbeLeft);
    mix.blocks[0].mainRight.setF(kProbeRight);
    mix.blocks[0].auxLeft.setF(kProbeAuxLeft);
    mix.blocks[0].auxRight.setF(kProbeAuxRight);
    return mix;
}

void runSilentProbe(Engine& engine, TestMix& mix) {
    engine.record(0).note.setI(0);
    runChainWithMix(engine, 0, mix.view());
}

void expectProbeOutput(Engine& engine, double left, double right) {
    const OutputBlock& out = engine.record(0).output;
    constexpr double kMain = kProbeMainGain / 128.0;
    constexpr double kAux = kProbeAuxGain / 128.0;
    // The cast rounds the double product to float and selects the float overload of sameBits. With
    // left = 0.75, auxLeft is 0.390625 * 0.75 = 0.29296875.
    EXPECT_TRUE(sameBits(out.auxLeft.f(), static_cast<float>(kAux * left))) << "auxLeft";
    EXPECT_TRUE(sameBits(out.auxRight.f(), static_cast<float>(kAux * right))) << "auxRight";
    EXPECT_TRUE(sameBits(out.mainLeft.f(), static_cast<float>(kMain * left))) << "mainLeft";
    EXPECT_TRUE(sameBits(out.mainRight.f(), static_cast<float>(kMain * right))) << "mainRight";
}
