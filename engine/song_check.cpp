#include "engine/song_check.h"

#include <string>

#include "engine/chain.h"
#include "engine/engine.h"
#include "engine/timing.h"
#include "units/oscillator.h"
#include "units/stack_op.h"
#include "units/units.h"

namespace {

constexpr int kDelayLineCount = 468;  // the delay-line area's records

std::string at(int chain, int slot, const char* kind) {
    return "chain " + std::to_string(chain) + ", unit " + std::to_string(slot) + " (" + kind + "): ";
}

// The rules a unit's own bytes must meet; empty when they do.
std::string checkUnitBytes(uint8_t opcode, const uint8_t* raw, const SongData& song,
                           int& delayLines) {
    switch (opcode) {
        case kOscillator: {
            int waveforms = 0;
            for (uint8_t bit : kOscWaveforms) waveforms += (raw[kOscFlagsByte] & bit) != 0;
            if (waveforms != 1) return "needs exactly one waveform bit in its flags";
            if (raw[5] == 0 || raw[5] >= 128) return "its shape amount must lie strictly between 0 and 1";
            return {};
        }
        case kDelay: {
            int delayIndex = raw[4];
            int lineCount = raw[5];
            if (lineCount < 1 || lineCount > kMaxDelayTimes) return "needs 1 to 19 lines";
            if (delayIndex + lineCount > static_cast<int>(song.delayTimes.size())) {
                return "its lines reach beyond the delay time table";
            }
            for (int k = 0; k < lineCount; ++k) {
                if (song.delayTimes[delayIndex + k] == 0) return "a delay time of 0 samples";
            }
            delayLines += lineCount;
            if (delayLines + 1 > kDelayLineCount) return "the delay lines of one sample overflow the area";
            return {};
        }
        case kAccumulate:
            if (raw[0] != kSelectMain && raw[0] != kSelectAux) return "selector must be 0 or 8";
            return {};
        case kGlobalStore: {
            uint32_t offset = globalStoreOffset(raw);
            if (offset % 4 != 0 || offset >= kRecordArrayBytes) {
                return "target offset must be a multiple of 4 inside the record array";
            }
            return {};
        }
        default:
            return {};
    }
}

std::string checkChains(const SongData& song) {
    size_t command = 0;
    size_t param = 0;
    int delayLines = 0;
    for (int chain = 0; chain < kVoiceCount; ++chain) {
        int depth = 0;
        for (int slot = 0;; ++slot) {
            if (command >= song.commands.size()) {
                return "the command stream ends inside chain " + std::to_string(chain);
            }
            uint8_t opcode = song.commands[command++];
            if (opcode == kEndOfChain) break;
            if (opcode >= kOpcodeCount) {
                return "chain " + std::to_string(chain) + ", unit " + std::to_string(slot) +
                       ": opcode " + std::to_string(opcode) + " does not exist";
            }
            const UnitKind& kind = kUnitTable[opcode];
            std::string where = at(chain, slot, kind.name);
            if (slot >= kSlotsPerVoice) return where + "a chain holds at most 32 units";
            if (param + kind.paramBytes > song.params.size()) {
                return where + "the parameter stream ends inside its bytes";
            }
            const uint8_t* raw = song.params.data() + param;
            param += kind.paramBytes;
            StackEffect effect = stackEffect(opcode, raw[0]);
            if (depth < effect.needs) return where + "takes more values than the stack holds";
            depth += effect.change;
            if (depth > kSignalStackDepth) return where + "the stack overflows its 8 values";
            if (std::string broken = checkUnitBytes(opcode, raw, song, delayLines); !broken.empty()) {
                return where + broken;
            }
        }
        if (depth != 0) return "chain " + std::to_string(chain) + " leaves values on the stack";
    }
    if (command != song.commands.size()) return "the command stream holds more than 12 chains";
    if (param != song.params.size()) return "the parameter stream holds bytes no unit takes";
    return {};
}

std::string checkPatterns(const SongData& song) {
    if (song.patternList.size() != size_t{kInstrumentCount} * kPatternsPerTrack) {
        return "the pattern list must hold 156 positions for each of the 11 instruments";
    }
    if (song.patternTable.empty() || song.patternTable.size() % kTicksPerPattern != 0) {
        return "the pattern table must hold whole patterns of 16 ticks";
    }
    size_t patterns = song.patternTable.size() / kTicksPerPattern;
    for (size_t i = 0; i < song.patternList.size(); ++i) {
        if (song.patternList[i] >= patterns) {
            return "instrument " + std::to_string(i / kPatternsPerTrack) + ", position " +
                   std::to_string(i % kPatternsPerTrack) + ": pattern " +
                   std::to_string(song.patternList[i]) + " does not exist";
        }
    }
    return {};
}

}  // namespace

std::string checkSong(const SongData& song) {
    if (std::string broken = checkChains(song); !broken.empty()) return broken;
    return checkPatterns(song);
}
