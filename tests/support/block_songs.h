// Small songs for the tests of the render over blocks, and the comparison of such a render
// with the plain sample loop's.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "engine/engine.h"
#include "engine/render_options.h"
#include "tests/support/test_song.h"

TestUnit envelopeUnit(uint8_t attack, uint8_t decay, uint8_t sustain, uint8_t release);
TestUnit oscillatorUnit(uint8_t flags, uint8_t gateLow = 0, uint8_t gateHighOrBreak = 64);
// A slow sine, of no note.
extern const TestUnit kLfo;

// The global chain of most of these songs: the instruments' main pairs summed, and out.
extern const TestChain kMainSumOut;

// Instrument 0 plays chain0, then Pan and Out; instrument 1 plays chain1; the global chain
// is `global`. Instrument 0's note-ons come while it sounds and after it has finished, in
// mid-block: tick t starts at frame 3758 t.
TestSong twoInstrumentSong(TestChain chain0, const TestChain& chain1, const TestChain& global = kMainSumOut);

// Instrument 1: the slow sine, and a GlobalStore of it into instrument 0's slot `slot`, field
// `field`, when asked for.
TestChain lfoInstrument(bool feeds, int slot, int field);

// A song of these chains and line lengths in which instrument 0 plays one note from the start.
TestSong oneNoteSong(const std::vector<TestChain>& chains, const std::vector<uint16_t>& lengths);

// The units of a kind in a record's chain, by index into Engine::units.
std::vector<int> unitsOfKind(const Engine& engine, int record, uint8_t opcode);

// Whether two engines' delay lines hold the same bits: indexes, states and every ring cell.
bool sameDelayLines(const Engine& a, const Engine& b);

// The block render with each thread count (and the rest of `options`) gives the plain loop's
// frames, records (of instruments 0 and 1 and the global voice), noise state and delay lines.
// Each render has a deadline: one that takes a shape where it does not hold can hang.
void expectThePlainLoopsResult(const TestSong& song, uint32_t frames, std::initializer_list<unsigned> threadCounts,
                               RenderOptions options = {});
