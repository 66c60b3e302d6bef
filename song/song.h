// The tune's data: two unit streams, the note sequence and the echo lengths.
#pragma once

#include <cstdint>
#include <span>

// Any song the engine can play. The tune itself is pelloquinSong(); tests build small ones.
struct SongData {
    std::span<const uint8_t> commands;      // one opcode per unit, each chain ended by 0
    std::span<const uint8_t> params;        // every unit's parameter bytes, in unit order
    std::span<const uint8_t> patternList;   // instrument i, position p: byte 156 * i + p
    std::span<const uint8_t> patternTable;  // pattern n, tick r: byte 16 * n + r
    std::span<const uint16_t> delayTimes;   // line lengths in samples, indexed by the Delay unit
};

const SongData& pelloquinSong();
