// Small songs for tests: chains written as lists of units, everything else quiet.
#pragma once

#include <cstdint>
#include <vector>

#include "song/song.h"

struct TestUnit {
    uint8_t opcode;
    std::vector<uint8_t> bytes;  // exactly the unit's parameter bytes
};

using TestChain = std::vector<TestUnit>;

// Owns the streams; data() views them. Chains not given are empty (a lone 0 byte). Every
// instrument plays pattern 0, which holds (code 1) on every tick unless a test changes it;
// the delay times are the tune's.
struct TestSong {
    std::vector<uint8_t> commands;
    std::vector<uint8_t> params;
    std::vector<uint8_t> patternList;
    std::vector<uint8_t> patternTable;
    std::vector<uint16_t> delayTimes;

    explicit TestSong(const std::vector<TestChain>& chains);
    SongData data() const;
};

// The tune's own streams, as editable copies.
TestSong copyOfTune();
