// The check of song data: the tune passes, and each broken rule is named.
#include "engine/song_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/chain.h"
#include "tests/support/test_song.h"
#include "units/stack_op.h"

namespace {

// The tune's streams as copies a test may break.
struct EditableTune {
    std::vector<uint8_t> commands, params, patternList, patternTable;
    std::vector<uint16_t> delayTimes;

    // Copies every element, so a row can overwrite, append or drop bytes without touching the
    // streams that later rows copy again.
    EditableTune() {
        const SongData& tune = pelloquinSong();
        commands.assign(tune.commands.begin(), tune.commands.end());
        params.assign(tune.params.begin(), tune.params.end());
        patternList.assign(tune.patternList.begin(), tune.patternList.end());
        patternTable.assign(tune.patternTable.begin(), tune.patternTable.end());
        delayTimes.assign(tune.delayTimes.begin(), tune.delayTimes.end());
    }
    // The braces fill SongData by position, so this order must follow its members; the four byte
    // streams share one type and could be swapped unnoticed.
    SongData data() const { return {commands, params, patternList, patternTable, delayTimes}; }
};

// Bytes decode as byte / 128, so shape 64 is 0.5, while 0 and 128 are exactly the excluded ends 0
// and 1. Only shape and flags vary, so a failing row points to one of them.
TestUnit oscillator(uint8_t shape, uint8_t flags) { return {kOscillator, {64, 64, 0, 0, 64, shape, 128, flags}}; }
TestUnit delay(uint8_t delayIndex, uint8_t lineCount) { return {kDelay, {64, 128, 64, 64, delayIndex, lineCount}}; }

// A global chain that pushes a value, lets the unit under test act on it, and drops it.
TestSong onOneValue(TestUnit unit) { return TestSong({{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {stackOp(kStackPushNote), unit, stackOp(kStackPop)}}); }
// The eleven empty chains come first, which makes the chain under test the twelfth; messages
// therefore call it chain 11.
TestSong globalChain(TestChain chain) { return TestSong({{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, chain}); }

// A broken song and the words its check must say.
struct BrokenSong {
    const char* what;
    // Runs only when the test calls it, so filling the table builds and checks no song.
    std::function<std::string()> check;
    // Matched as a substring, so a row can leave out the chain and unit where the rule alone
    // matters.
    const char* expected;  // part of the message
};

// Checks a song made by a test; both kinds keep their own streams.
template <typename Song>
std::string checked(const Song& song) { return checkSong(song.data()); }

// Each call starts from a fresh copy, so one row's damage can't reach the next.
std::string tuneWith(const std::function<void(EditableTune&)>& breakIt) {
    EditableTune tune;
    breakIt(tune);
    return checked(tune);
}

// Each row should break one rule only, or another message may come first. 12576 is a multiple of 4
// (4 * 3144), so it can fail only on range, while 4549 leaves remainder 1. A Delay at entry 12
// with 8 lines reaches entry 19, past the table. Index 156 * 3 + 7 is position 7 of instrument 3.
const BrokenSong kBrokenSongs[] = {
    {"unknown opcode", [] { return tuneWith([](EditableTune& s) { s.commands[3] = 12; }); }, "chain 0, unit 3: opcode 12 does not exist"},
    {"stray parameter byte", [] { return tuneWith([](EditableTune& s) { s.params.push_back(0); }); }, "bytes no unit takes"},
    {"missing parameter byte", [] { return tuneWith([](EditableTune& s) { s.params.pop_back(); }); }, "ends inside its bytes"},
    {"thirteenth chain", [] { return tuneWith([](EditableTune& s) { s.commands.push_back(0); }); }, "more than 12 chains"},
    {"unended last chain", [] { return tuneWith([](EditableTune& s) { s.commands.pop_back(); }); }, "ends inside chain 11"},
    {"33 units in a chain", [] {
         TestChain chain;
         // Push and pop alternate, keeping the depth at 0 or 1, so only the length rule can fail.
         // The 17 rounds make 34 units; unit 32, counted from 0, is the first one too many.
         for (int i = 0; i < 17; ++i) chain.push_back(stackOp(kStackPushNote)), chain.push_back(stackOp(kStackPop));
         return checked(globalChain(chain));
     }, "unit 32 (StackOp): a chain holds at most 32 units"},
    {"stack underflow", [] { return checked(globalChain({stackOp(kStackPop)})); }, "takes more values than the stack holds"},
    {"AddPair on three values", [] { return checked(globalChain({stackOp(kStackPushNote), stackOp(kStackPushNote), stackOp(kStackPushNote), stackOp(kStackAddPair)})); }, "unit 3 (StackOp): takes more"},
    {"stack overflow", [] { return checked(globalChain(TestChain(9, stackOp(kStackPushNote)))); }, "unit 8 (StackOp): the stack overflows"},
    {"value left on the stack", [] { return checked(globalChain({stackOp(kStackPushNote)})); }, "chain 11 leaves values on the stack"},
    {"Delay without lines", [] { return checked(onOneValue(delay(16, 0))); }, "needs 1 to 19 lines"},
    {"Delay beyond the table", [] { return checked(onOneValue(delay(12, 8))); }, "beyond the delay time table"},
    {"GlobalStore between cells", [] { return checked(onOneValue(globalStoreAt(4549))); }, "multiple of 4 inside the record array"},
    {"GlobalStore past the records", [] { return checked(onOneValue(globalStoreAt(12576))); }, "multiple of 4 inside the record array"},
    {"Accumulate selector 4", [] { return checked(globalChain({{kAccumulate, {4}}, stackOp(kStackPop), stackOp(kStackPop)})); }, "selector must be 0 or 8"},
    {"Oscillator with two waveforms", [] { return checked(globalChain({oscillator(64, 0x03), stackOp(kStackPop)})); }, "exactly one waveform bit"},
    {"Oscillator without a waveform", [] { return checked(globalChain({oscillator(64, 0x10), stackOp(kStackPop)})); }, "exactly one waveform bit"},
    {"Oscillator shape amount 0", [] { return checked(globalChain({oscillator(0, 0x01), stackOp(kStackPop)})); }, "strictly between 0 and 1"},
    {"Oscillator shape amount 1", [] { return checked(globalChain({oscillator(128, 0x01), stackOp(kStackPop)})); }, "strictly between 0 and 1"},
    {"pattern 113", [] { return tuneWith([](EditableTune& s) { s.patternList[156 * 3 + 7] = 113; }); }, "instrument 3, position 7: pattern 113 does not exist"},
    {"short pattern list", [] { return tuneWith([](EditableTune& s) { s.patternList.pop_back(); }); }, "156 positions"},
    {"partial pattern", [] { return tuneWith([](EditableTune& s) { s.patternTable.push_back(1); }); }, "whole patterns of 16 ticks"},
};

}  // namespace

// The baseline for the tuneWith rows: were the untouched tune rejected, their messages could come
// from something other than the break.
TEST(SongCheck, theTunePasses) { EXPECT_EQ(checkSong(pelloquinSong()), ""); }

TEST(SongCheck, namesTheBrokenRule) {
    for (const BrokenSong& broken : kBrokenSongs) {
        std::string said = broken.check();
        // An EXPECT lets the loop go on after a mismatch, so one run reports every failing row,
        // told apart by its label.
        EXPECT_NE(said.find(broken.expected), std::string::npos) << broken.what << ": got \"" << said << "\"";
    }
}

TEST(SongCheck, delayLinesMustFitTheArea) {
    // 58 reverb units of 8 lines each take 464 lines: with the tail record that is 465 of
    // the area's 468. One more unit does not fit.
    auto withDelays = [](int delaysInLastChain) {
        std::vector<TestChain> chains(12);
        for (int chain = 0; chain < 12; ++chain) {
            chains[chain].push_back(stackOp(kStackPushNote));
            // Eleven chains of 5 give 55 units, and the last adds 3 to make 58. With 4 there are
            // 59 units, whose 472 lines exceed the area.
            int delays = chain < 11 ? 5 : delaysInLastChain;
            for (int i = 0; i < delays; ++i) chains[chain].push_back(delay(0, 8));
            chains[chain].push_back(stackOp(kStackPop));
        }
        return TestSong(chains);
    };
    EXPECT_EQ(checkSong(withDelays(3).data()), "");
    // Unit 0 is the push, so the fourth Delay of the last chain is unit 4, the first that doesn't
    // fit.
    EXPECT_NE(checkSong(withDelays(4).data()).find("chain 11, unit 4 (Delay): the delay lines of one sample overflow the area"),
              std::string::npos);
}
