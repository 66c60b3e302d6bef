/*
 * Builds small songs from a few units and checks that a render over blocks gives what the plain
 * sample loop gives. The unit helpers make the parts of a chain, and the song helpers place chains
 * on records and give the instruments their notes. The check renders the song once sample by
 * sample, then once for each thread count with a new engine, and compares what the two engines and
 * outputs hold at the end.
 */
#include "tests/support/block_songs.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <string>

#include "tests/support/deadline.h"
#include "tests/support/plain_loop.h"
#include "units/oscillator.h"

namespace {

// Long enough for any of these songs' renders on two busy CPUs, short enough that a hang is
// told within a test's time.
constexpr std::chrono::seconds kRenderDeadline{60};

}  // namespace

TestUnit envelopeUnit(uint8_t attack, uint8_t decay, uint8_t sustain, uint8_t release) {
    return {kEnvelope, {attack, decay, sustain, release, 128}};
}

// The flags are the first argument but the last of the eight parameter bytes.
TestUnit oscillatorUnit(uint8_t flags, uint8_t gateLow, uint8_t gateHighOrBreak) {
    return {kOscillator, {64, 70, 0, gateLow, gateHighOrBreak, 80, 128, flags}};
}

const TestUnit kLfo{kOscillator, {64, 64, 0, 0, 64, 64, 100, kOscLowFrequency | kOscSine}};

const TestChain kMainSumOut = {{kAccumulate, {kSelectMain}}, {kOut, {128, 0}}};

TestSong twoInstrumentSong(TestChain chain0, const TestChain& chain1, const TestChain& global) {
    // Records that are given no chain here stay empty.
    std::vector<TestChain> chains(kVoiceCount);
    chains[0] = std::move(chain0);
    chains[0].insert(chains[0].end(), {{kPan, {}}, {kOut, {100, 60}}});
    chains[1] = chain1;
    chains[kGlobalVoice] = global;
    TestSong song(chains);
    // Instrument 0's notes fall on ticks 0, 2, 3 and 6, so at 3758 frames a tick on frames 0,
    // 7516, 11274 and 22548: a render must be longer than 22548 frames to reach the last.
    song.setPattern(1, {60, 0, 64, 67, 0, 1, 72, 1, 0, 1, 1, 1, 1, 1, 1, 1});
    song.setPattern(2, {50, 1, 1, 1, 0, 55, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    // Only position 0 (ticks 0 to 15) gets notes; later positions keep pattern 0, which holds.
    song.play(0, 0, 1);
    song.play(1, 0, 2);
    return song;
}

TestChain lfoInstrument(bool feeds, int slot, int field) {
    TestChain chain = {envelopeUnit(0, 128, 128, 0), kLfo};
    if (feeds) {
        // Instrument 1 runs after instrument 0 within a sample, so instrument 0 reads this value
        // one sample later.
        chain.push_back(globalStore(0, slot, field));
    }
    // One pop for the envelope's value and one for the sine's. The store leaves the top where it
    // is, so the count is the same with and without it.
    chain.insert(chain.end(), {kPop, kPop});
    return chain;
}

TestSong oneNoteSong(const std::vector<TestChain>& chains, const std::vector<uint16_t>& lengths) {
    TestSong song(chains, lengths);
    song.setPattern(1, {60, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    song.play(0, 0, 1);
    return song;
}

std::vector<int> unitsOfKind(const Engine& engine, int record, uint8_t opcode) {
    std::vector<int> found;
    for (int i = engine.chains[record].begin; i < engine.chains[record].end; ++i) {
        if (engine.units[i].opcode == opcode) found.push_back(i);
    }
    return found;
}

bool sameDelayLines(const Engine& a, const Engine& b) {
    // The sizes come first, since the memcmp and the loop below take b to be as long as a.
    if (a.delayLines.size() != b.delayLines.size() || a.delayRings.size() != b.delayRings.size()) return false;
    // A song without Delays has no rings, and memcmp must not be given their null data.
    bool ringsDiffer = !a.delayRings.empty() &&
                       std::memcmp(a.delayRings.data(), b.delayRings.data(), a.delayRings.size() * sizeof(float)) != 0;
    if (ringsDiffer) return false;
    for (size_t k = 0; k < a.delayLines.size(); ++k) {
        const DelayLine& x = a.delayLines[k];
        const DelayLine& y = b.delayLines[k];
        // The states are compared as bits because == would take -0.0 for 0.0 and find a NaN
        // different from itself.
        bool same = x.writeIndex == y.writeIndex &&
                    std::bit_cast<uint32_t>(x.dampState) == std::bit_cast<uint32_t>(y.dampState) &&
                    std::bit_cast<uint32_t>(x.dcPrevInput) == std::bit_cast<uint32_t>(y.dcPrevInput) &&
                    std::bit_cast<uint32_t>(x.dcPrevOutput) == std::bit_cast<uint32_t>(y.dcPrevOutput);
        if (!same) return false;
    }
    return true;
}

void expectThePlainLoopsResult(const TestSong& song, uint32_t frames, std::initializer_list<unsigned> threadCounts,
                               RenderOptions options) {
    Rendered plain = renderSampleBySample(song, frames);
    for (unsigned threads : threadCounts) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        options.threads = threads;
        options.frames = frames;
        Rendered blocks;
        // renderBlocks has a deadline of its own that each finished block renews. This one bounds
        // the whole render, so one that goes on making progress still ends at kRenderDeadline.
        runWithDeadline(kRenderDeadline, "the block render with " + std::to_string(threads) + " threads",
                        [&] { blocks = renderBlocks(song, options); });
        EXPECT_EQ(firstDifference(blocks.output, plain.output), "");
        expectSameRecords(*blocks.engine, *plain.engine, {0, 1, kGlobalVoice});
        EXPECT_EQ(blocks.engine->noiseState, plain.engine->noiseState);
        EXPECT_TRUE(sameDelayLines(*blocks.engine, *plain.engine)) << "the delay lines differ";
    }
}
