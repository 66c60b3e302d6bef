#include "tests/support/tied_song.h"

#include <vector>

#include "engine/chain.h"
#include "units/envelope.h"
#include "units/filter.h"
#include "units/oscillator.h"
#include "song/timing.h"
#include "units/stack_op.h"

namespace {

const TestUnit kPushNoteBy9 = stackOp(9);  // as kStackPushNote does
const TestUnit kPanUnit{kPan, {}};
// A gate pattern, 23 Hz, half the gain.
const TestUnit kGate{kOscillator, {100, 64, 0, 0x5A, 0xC3, 64, 64, 0x30}};

TestUnit envelope(uint8_t attack, uint8_t decay, uint8_t sustain, uint8_t release) {
    return {kEnvelope, {attack, decay, sustain, release, 128}};
}
TestUnit oscillator(uint8_t transpose, uint8_t gain, uint8_t flags) {
    return {kOscillator, {transpose, 64, 0, 0, 64, 64, gain, flags}};
}

}  // namespace

TestSong tiedSong() {
    std::vector<TestChain> chains(kVoiceCount);
    // Its own output into its gain, read one sample later; noise; an Envelope that sweeps the
    // Filter, read in the same sample.
    chains[0] = {envelope(0, 60, 64, 40), store(100, 0, EnvelopeSlot::kGainMod), oscillator(64, 128, 0x08), kMulPop,
                 envelope(32, 64, 32, 64), store(80, 7, FilterSlot::kFrequencyMod), kPop, {kFilter, {64, 90, 1}}, kPanUnit,
                 {kOut, {100, 60}}};
    // Noise from the same generator.
    chains[1] = {envelope(0, 50, 0, 30), oscillator(64, 128, 0x08), kMulPop, kPanUnit, {kOut, {90, 90}}};
    // A slow sine into two gains of instrument 3: 3 runs after 2 and reads it in the same
    // sample.
    chains[2] = {envelope(0, 128, 128, 0), oscillator(40, 128, 0x11), globalStore(3, 1, OscillatorSlot::kGainMod), globalStore(3, 3, OscillatorSlot::kGainMod),
                 kPop, kPop};
    // Two gate oscillators the same but for the gain the second is fed (twins); an echo of
    // one line.
    chains[3] = {envelope(16, 64, 96, 40), oscillator(64, 64, 0x02), kGate, kGate, kAddPop, kAddPop, kMulPop,
                 {kDelay, {64, 128, 64, 64, 18, 1}}, kPanUnit, {kOut, {128, 64}}};
    // The note into instrument 3's detune: 3 runs before 4 and reads it one sample later.
    chains[4] = {envelope(0, 128, 128, 0), kPushNoteBy9, globalStore(3, 1, OscillatorSlot::kDetuneMod), kPop, kPop};
    // A reverberator of eight lines a channel, then two lines more on the mix: lines that
    // wrap around inside a block.
    chains[kGlobalVoice] = {{kAccumulate, {8}}, {kDelay, {40, 128, 125, 64, 0, 8}}, kSwap,
                            {kDelay, {40, 128, 125, 64, 8, 8}}, kSwap, {kAccumulate, {0}}, kAddPair,
                            {kDelay, {40, 128, 100, 64, 0, 2}}, {kOut, {100, 0}}};
    TestSong song(chains);
    song.setPattern(1, {60, 1, 1, 1, 0, 1, 1, 64, 1, 64, 0, 0, 1, 70, 1, 0});
    song.setPattern(2, {0, 1, 72, 1, 1, 1, 66, 0, 0, 1, 1, 58, 61, 1, 0, 1});
    song.setPattern(3, {40, 0, 0, 0, 0, 0, 0, 0, 52, 1, 1, 1, 1, 1, 1, 0});
    for (int instrument = 0; instrument < 5; ++instrument) {
        for (int position = 0; position < 3; ++position) {
            song.play(instrument, position, 1 + (instrument + position) % 3);
        }
    }
    return song;
}

