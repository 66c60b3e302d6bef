// A voice record as its 262 cell bit patterns, for comparing whole records in tests.
#pragma once

#include <array>
#include <cstdint>

#include "song/voice.h"

inline std::array<uint32_t, kVoiceRecordCells> recordCells(VoiceRecord& voice) {
    std::array<uint32_t, kVoiceRecordCells> cells;
    for (int c = 0; c < kVoiceRecordCells; ++c) cells[c] = voice.cell(c).bits;
    return cells;
}
