#include "engine/unit_table.h"

#include "units/envelope.h"
#include "units/oscillator.h"
#include "units/stack_op.h"

namespace {

double costOne(const DecodedUnit&) { return 1; }
// Oscillators cost the most, a Filter more than the plain kinds, a Delay by its lines.
double oscillatorCost(const DecodedUnit&) { return 4; }
double filterCost(const DecodedUnit&) { return 2; }
int delayLines(const uint8_t* raw) { return raw[5]; }  // lineCount
double delayCost(const DecodedUnit& unit) { return 2 * delayLines(unit.raw); }

// Store: field index k names cell 2 + k of its own record.
CellAddress storeTarget(const uint8_t* raw, int ownRecord) { return {ownRecord, kFirstSlotCell + raw[1]}; }

// GlobalStore: the byte offset names record offset / 1048, cell (offset % 1048) / 4.
CellAddress globalStoreTarget(const uint8_t* raw, int) {
    uint32_t offset = globalStoreOffset(raw);
    return {static_cast<int>(offset / kVoiceRecordBytes), static_cast<int>(offset % kVoiceRecordBytes) / 4};
}

const char* checkOscillator(const uint8_t* raw, const SongData&) {
    int waveforms = 0;
    for (uint8_t bit : kOscWaveforms) waveforms += (raw[kOscFlagsByte] & bit) != 0;
    if (waveforms != 1) return "needs exactly one waveform bit in its flags";
    if (raw[5] == 0 || raw[5] >= 128) return "its shape amount must lie strictly between 0 and 1";
    return nullptr;
}

const char* checkDelay(const uint8_t* raw, const SongData& song) {
    int delayIndex = raw[4];
    int lineCount = delayLines(raw);
    if (lineCount < 1 || lineCount > kMaxDelayTimes) return "needs 1 to 19 lines";
    if (delayIndex + lineCount > static_cast<int>(song.delayTimes.size())) {
        return "its lines reach beyond the delay time table";
    }
    for (int k = 0; k < lineCount; ++k) {
        if (song.delayTimes[delayIndex + k] == 0) return "a delay time of 0 samples";
    }
    return nullptr;
}

const char* checkAccumulate(const uint8_t* raw, const SongData&) {
    return raw[0] != kSelectMain && raw[0] != kSelectAux ? "selector must be 0 or 8" : nullptr;
}

const char* checkGlobalStore(const uint8_t* raw, const SongData&) {
    uint32_t offset = globalStoreOffset(raw);
    bool inside = offset % 4 == 0 && offset < kRecordArrayBytes;
    return inside ? nullptr : "target offset must be a multiple of 4 inside the record array";
}

}  // namespace

// Delay keeps its state in its lines, not its slot; a Pan only copies the top and scales the
// pair, but past it the note memo would keep two rows where one does.
const UnitKind kUnitTable[kOpcodeCount] = {
    // name, bytes, stack, by operation, keeps slot, ends prefix, draws noise, cost, writes, lines, check,
    // prepare, run, run two together
    {"end of chain", 0, {0, 0}, nullptr, false, true, nullptr, costOne, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"Envelope", 5, {0, +1}, nullptr, true, false, nullptr, costOne, nullptr, nullptr, nullptr, prepareEnvelope,
     runEnvelope, nullptr},
    {"Oscillator", 8, {0, +1}, nullptr, true, false, drawsNoise, oscillatorCost, nullptr, nullptr, checkOscillator,
     prepareOscillator, runOscillator, nullptr},
    {"Filter", 3, {1, 0}, nullptr, true, false, nullptr, filterCost, nullptr, nullptr, nullptr, nullptr, runFilter,
     runFiltersTogether},
    {"Distortion", 2, {1, 0}, nullptr, true, false, nullptr, costOne, nullptr, nullptr, nullptr, nullptr,
     runDistortion, nullptr},
    {"Delay", 6, {1, 0}, nullptr, false, true, nullptr, delayCost, nullptr, delayLines, checkDelay, nullptr, runDelay,
     runDelaysTogether},
    {"StackOp", 1, {0, 0}, stackOpEffect, false, false, nullptr, costOne, nullptr, nullptr, nullptr, nullptr,
     runStackOp, nullptr},
    {"Store", 2, {1, 0}, nullptr, false, false, nullptr, costOne, storeTarget, nullptr, nullptr, nullptr, runStore, nullptr},
    {"Pan", 0, {1, +1}, nullptr, false, true, nullptr, costOne, nullptr, nullptr, nullptr, nullptr, runPan, nullptr},
    {"Out", 2, {2, -2}, nullptr, false, true, nullptr, costOne, nullptr, nullptr, nullptr, nullptr, runOut, nullptr},
    {"Accumulate", 1, {0, +2}, nullptr, false, true, nullptr, costOne, nullptr, nullptr, checkAccumulate, nullptr,
     runAccumulate, nullptr},
    {"GlobalStore", 5, {1, 0}, nullptr, false, true, nullptr, costOne, globalStoreTarget, nullptr, checkGlobalStore,
     nullptr, runGlobalStore, nullptr},
};

StackEffect stackEffect(uint8_t opcode, uint8_t firstParamByte) {
    const UnitKind& kind = kUnitTable[opcode];
    return kind.stackByOperation ? kind.stackByOperation(firstParamByte) : kind.stack;
}

uint32_t globalStoreOffset(const uint8_t* raw) {
    return raw[1] | (uint32_t{raw[2]} << 8) | (uint32_t{raw[3]} << 16) | (uint32_t{raw[4]} << 24);
}
