/*
 * Walks the song's streams once, as chains of units, then checks the pattern data, and returns the
 * first broken rule as text. Each opcode looks up its unit kind, which says how many parameter
 * bytes to take, how the signal stack moves and how many delay lines it uses. The pattern checks
 * run only when the chains pass.
 */
#include "engine/song_check.h"

#include <string>

#include "engine/engine.h"
#include "engine/unit_table.h"
#include "song/timing.h"

namespace {

constexpr int kDelayLineCount = 468;  // the delay-line area's records

std::string at(int chain, int slot, const char* kind) {
    return "chain " + std::to_string(chain) + ", unit " + std::to_string(slot) + " (" + kind + "): ";
}

std::string checkChains(const SongData& song) {
    size_t command = 0;
    size_t param = 0;
    int delayLines = 0;
    for (int chain = 0; chain < kVoiceCount; ++chain) {
        // The stack depth starts again at 0 for each chain, while both stream positions and the
        // delay line total carry on through the whole song.
        int depth = 0;
        for (int slot = 0;; ++slot) {
            if (command >= song.commands.size()) {
                return "the command stream ends inside chain " + std::to_string(chain);
            }
            uint8_t opcode = song.commands[command++];
            // Tested before the slot limit, so a chain of exactly 32 units passes: its end is read
            // at slot 32, where another unit would be refused.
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
            // What a unit takes is compared with the depth before its own change, so a unit that
            // needs two values fails at depth 1 even if it would leave the depth valid.
            if (depth < effect.needs) return where + "takes more values than the stack holds";
            depth += effect.change;
            if (depth > kSignalStackDepth) return where + "the stack overflows its 8 values";
            if (const char* broken = kind.checkBytes ? kind.checkBytes(raw, song) : nullptr) return where + broken;
            delayLines += kind.delayLines ? kind.delayLines(raw) : 0;
            // One record stays beyond the units' total: 467 lines pass and 468 fail.
            if (delayLines + 1 > kDelayLineCount) return where + "the delay lines of one sample overflow the area";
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
    // An empty table needs its own test, since 0 % 16 is 0 and would pass as whole patterns.
    if (song.patternTable.empty() || song.patternTable.size() % kTicksPerPattern != 0) {
        return "the pattern table must hold whole patterns of 16 ticks";
    }
    size_t patterns = song.patternTable.size() / kTicksPerPattern;
    for (size_t i = 0; i < song.patternList.size(); ++i) {
        if (song.patternList[i] >= patterns) {
            // The flat index splits back into track and position: with 156 positions a track,
            // entry 160 is instrument 1, position 4.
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
