/*
 * Packs test chains into the flat arrays that SongData describes: one stream of opcodes, one of
 * parameter bytes, a pattern list and a pattern table. The constructor checks and writes the
 * chains and leaves the notes on hold; setPattern and play change the notes afterwards, and data()
 * hands out the current arrays.
 */
#include "tests/support/test_song.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/chain.h"
#include "song/timing.h"

namespace {

constexpr uint8_t kHold = 1;

}  // namespace

TestSong::TestSong(const std::vector<TestChain>& chains, std::vector<uint16_t> lineLengths)
    : delayTimes(std::move(lineLengths)),
      patternList_(kInstrumentCount * kPatternsPerTrack, 0),
      patternTable_(kTicksPerPattern, kHold) {
    if (delayTimes.empty()) {
        const SongData& tune = pelloquinSong();
        delayTimes.assign(tune.delayTimes.begin(), tune.delayTimes.end());
    }
    if (chains.size() > kVoiceCount) throw std::invalid_argument("more chains than records");
    for (int record = 0; record < kVoiceCount; ++record) {
        if (record < static_cast<int>(chains.size())) {
            // The range tests come before the table lookup, so kUnitTable is indexed only with an
            // opcode below kOpcodeCount.
            for (const TestUnit& unit : chains[record]) {
                // A wrong byte count would shift every later unit's bytes: refuse it here
                // rather than let a test pass on misread parameters.
                if (unit.opcode == kEndOfChain || unit.opcode >= kOpcodeCount ||
                    unit.params.size() != kUnitTable[unit.opcode].paramBytes) {
                    throw std::invalid_argument("test unit with opcode " +
                                                std::to_string(unit.opcode) +
                                                " has the wrong parameter bytes");
                }
                // A store followed by kPop appends kStore and kStackOp here and three parameter
                // bytes below: two for the store, one for the pop.
                commands_.push_back(unit.opcode);
                params_.insert(params_.end(), unit.params.begin(), unit.params.end());
            }
        }
        // Written for records without a chain too, so the stream has one end per record.
        commands_.push_back(kEndOfChain);
    }
}

void TestSong::setPattern(int n, const std::vector<uint8_t>& codes) {
    if (codes.size() != kTicksPerPattern) throw std::invalid_argument("a pattern has 16 codes");
    size_t first = static_cast<size_t>(n) * kTicksPerPattern;
    // On a new song, n = 3 gives first = 48 and grows the table from 16 to 64 codes, so patterns 1
    // and 2 hold.
    if (patternTable_.size() < first + kTicksPerPattern) {
        patternTable_.resize(first + kTicksPerPattern, kHold);
    }
    std::copy(codes.begin(), codes.end(), patternTable_.begin() + first);
}

void TestSong::play(int instrument, int position, int pattern) {
    patternList_.at(static_cast<size_t>(instrument) * kPatternsPerTrack + position) =
        static_cast<uint8_t>(pattern);
}

void TestSong::playEverywhere(int instrument, int pattern) {
    for (uint32_t position = 0; position < kPatternsPerTrack; ++position) {
        play(instrument, static_cast<int>(position), pattern);
    }
}

SongData TestSong::data() const {
    return {commands_, params_, patternList_, patternTable_, delayTimes};
}
