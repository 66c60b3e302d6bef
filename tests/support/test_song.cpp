#include "tests/support/test_song.h"

#include "engine/timing.h"
#include "engine/voice.h"

TestSong::TestSong(const std::vector<TestChain>& chains)
    : patternList(size_t{kInstrumentCount} * kPatternsPerTrack, 0),
      patternTable(kTicksPerPattern, 1) {
    for (int chain = 0; chain < kVoiceCount; ++chain) {
        if (chain < static_cast<int>(chains.size())) {
            for (const TestUnit& unit : chains[chain]) {
                commands.push_back(unit.opcode);
                params.insert(params.end(), unit.bytes.begin(), unit.bytes.end());
            }
        }
        commands.push_back(0);
    }
    const SongData& tune = pelloquinSong();
    delayTimes.assign(tune.delayTimes.begin(), tune.delayTimes.end());
}

SongData TestSong::data() const {
    return {commands, params, patternList, patternTable, delayTimes};
}

TestSong copyOfTune() {
    TestSong song({});
    const SongData& tune = pelloquinSong();
    song.commands.assign(tune.commands.begin(), tune.commands.end());
    song.params.assign(tune.params.begin(), tune.params.end());
    song.patternList.assign(tune.patternList.begin(), tune.patternList.end());
    song.patternTable.assign(tune.patternTable.begin(), tune.patternTable.end());
    return song;
}
