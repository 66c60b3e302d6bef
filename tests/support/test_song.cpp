#include "tests/support/test_song.h"

#include <gtest/gtest.h>

#include "engine/chain.h"
#include "engine/timing.h"
#include "tests/support/float_bits.h"

namespace {

constexpr uint8_t kPushNote = 0;
constexpr uint8_t kPop = 1;
constexpr uint8_t kAddPop = 2;
constexpr uint8_t kSelectMain = 0;

}  // namespace

TestSong::TestSong(std::vector<TestChain> chains, std::vector<uint16_t> delayTimes)
    : patternList_(kInstrumentCount * kPatternsPerTrack, 0),  // pattern 0 everywhere
      patternTable_(kTicksPerPattern, 0),                     // pattern 0: release codes
      delayTimes_(std::move(delayTimes)) {
    chains.resize(kVoiceCount);
    for (const TestChain& chain : chains) {
        for (const TestUnit& unit : chain) {
            EXPECT_EQ(unit.params.size(), kUnitTable[unit.opcode].paramBytes)
                << "parameter bytes of a " << kUnitTable[unit.opcode].name;
            commands_.push_back(unit.opcode);
            params_.insert(params_.end(), unit.params.begin(), unit.params.end());
        }
        commands_.push_back(kEndOfChain);
    }
    std::span<const uint16_t> lengths = pelloquinSong().delayTimes;
    if (delayTimes_.empty()) delayTimes_.assign(lengths.begin(), lengths.end());
    data_ = {commands_, params_, patternList_, patternTable_, delayTimes_};
}

TestUnit pushNote() { return {kStackOp, {kPushNote}}; }
TestUnit pop() { return {kStackOp, {kPop}}; }
TestUnit addPop() { return {kStackOp, {kAddPop}}; }

TestChain atDepth(int depth, const TestUnit& unit) {
    TestChain chain(depth, pushNote());
    chain.push_back(unit);
    int change = unit.opcode == kStackOp ? stackOpChange(unit.params[0])
                                         : kUnitTable[unit.opcode].stackChange;
    chain.insert(chain.end(), depth + change, pop());
    return chain;
}

SignalStack runUnitAt(Engine& engine, int record, int position, std::vector<double> topFirst) {
    PreparedUnit& unit = engine.units[engine.chains[record].begin + position];
    EXPECT_EQ(unit.stackDepth, topFirst.size()) << "values given to the unit at " << position;
    SignalStack stack;
    for (auto value = topFirst.rbegin(); value != topFirst.rend(); ++value) stack.push(*value);
    runUnit(engine.record(record), unit, stack, engine);
    return stack;
}

UnitRig::UnitRig(const TestUnit& unit, int depth, std::vector<uint16_t> delayTimes)
    : song(std::vector<TestChain>{atDepth(depth, unit)}, std::move(delayTimes)),
      engine(makeEngine(song.data())),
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
    mix.attachTo(engine);
    engine.record(0).note.setI(0);
    runChain(engine, 0);
}

void expectProbeOutput(Engine& engine, double left, double right) {
    const OutputBlock& out = engine.record(0).output;
    constexpr double kMain = kProbeMainGain / 128.0;
    constexpr double kAux = kProbeAuxGain / 128.0;
    EXPECT_TRUE(sameBits(out.auxLeft.f(), static_cast<float>(kAux * left))) << "auxLeft";
    EXPECT_TRUE(sameBits(out.auxRight.f(), static_cast<float>(kAux * right))) << "auxRight";
    EXPECT_TRUE(sameBits(out.mainLeft.f(), static_cast<float>(kMain * left))) << "mainLeft";
    EXPECT_TRUE(sameBits(out.mainRight.f(), static_cast<float>(kMain * right))) << "mainRight";
}
