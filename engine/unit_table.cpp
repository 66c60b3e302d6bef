/*
 * Binds each opcode to the facts and functions by which the engine checks, plans and runs its
 * units. The small functions at the top read a unit's raw parameter bytes and are reached through
 * the pointers in its kind's row. The decoders test no ranges; the checkers do, returning null for
 * good bytes and otherwise the rule broken. Rows are found by opcode as a plain index, so their
 * order must match the Opcode values.
 */
#include "engine/unit_table.h"

#include "units/envelope.h"
#include "units/oscillator.h"
#include "units/stack_op.h"

namespace {

int delayLines(const uint8_t* raw) { return raw[5]; }  // lineCount

// Store: field index k names cell 2 + k of its own record.
CellAddress storeTarget(const uint8_t* raw, int ownRecord) { return {ownRecord, kFirstSlotCell + raw[1]}; }
// Two Stores of the same modAmount write the same value from the same top.
bool storesSameValue(const uint8_t* raw, const uint8_t* other) { return raw[0] == other[0]; }

// GlobalStore: the byte offset names record offset / 1048, cell (offset % 1048) / 4.
CellAddress globalStoreTarget(const uint8_t* raw, int) {
    uint32_t offset = globalStoreOffset(raw);
    // Offset 2100 gives record 2 and, from the 4 bytes left over, cell 1. The division by 4 would
    // drop a remainder, which checkGlobalStore rules out.
    return {static_cast<int>(offset / kVoiceRecordBytes), static_cast<int>(offset % kVoiceRecordBytes) / 4};
}

const char* checkOscillator(const uint8_t* raw, const SongData&) {
    int waveforms = 0;
    // Counts only the waveform bits; other flags set in the same byte do not matter here.
    for (uint8_t bit : kOscWaveforms) waveforms += (raw[kOscFlagsByte] & bit) != 0;
    if (waveforms != 1) return "needs exactly one waveform bit in its flags";
    // Bytes 1 to 127 pass, so both ends of the range are shut out.
    if (raw[5] == 0 || raw[5] >= 128) return "its shape amount must lie strictly between 0 and 1";
    return nullptr;
}

const char* checkDelay(const uint8_t* raw, const SongData& song) {
    int delayIndex = raw[4];
    int lineCount = delayLines(raw);
    if (lineCount < 1 || lineCount > kMaxDelayTimes) return "needs 1 to 19 lines";
    // Must come before the loop, which indexes the table unchecked. With delayIndex 10 and 3
    // lines, entries 10 to 12 are read, so the table needs at least 13.
    if (delayIndex + lineCount > static_cast<int>(song.delayTimes.size())) {
        return "its lines reach beyond the delay time table";
    }
    for (int k = 0; k < lineCount; ++k) {
        if (song.delayTimes[delayIndex + k] == 0) return "a delay time of 0 samples";
    }
    return nullptr;
}

const char* checkAccumulate(const uint8_t* raw, const SongData&) {
    // Null, the good result, is the last branch: the text is returned when the selector matches
    // neither constant.
    return raw[0] != kSelectMain && raw[0] != kSelectAux ? "selector must be 0 or 8" : nullptr;
}

const char* checkGlobalStore(const uint8_t* raw, const SongData&) {
    uint32_t offset = globalStoreOffset(raw);
    // The offset is unsigned, so a set top bit makes it huge and fails the bound instead of
    // turning negative.
    bool inside = offset % 4 == 0 && offset < kRecordArrayBytes;
    return inside ? nullptr : "target offset must be a multiple of 4 inside the record array";
}

}  // namespace

// Oscillators cost the most, a Filter more than the plain kinds, a Delay by its lines. Delay
// keeps its state in its lines, not its slot; a Pan only copies the top and scales the pair,
// but past it the note memo would keep two rows where one does.
const UnitKind kUnitTable[kOpcodeCount] = {
    {.name = "end of chain", .paramBytes = 0, .stack = {0, 0}, .endsNotePrefix = true},
    {.name = "Envelope",
     .paramBytes = 5,
     .stack = {0, +1},
     .keepsSlotState = true,
     .gainField = EnvelopeSlot::kGainMod,
     .runAsLead = runEnvelopeWhileSounding,
     .releaseSamples = releaseSamples,
     .prepare = prepareEnvelope,
     .run = runEnvelope},
    {.name = "Oscillator",
     .paramBytes = 8,
     .stack = {0, +1},
     .keepsSlotState = true,
     .drawsNoise = drawsNoise,
     .gainField = OscillatorSlot::kGainMod,
     .waveformBeforeGain = true,
     .cost = 4,
     .checkBytes = checkOscillator,
     .prepare = prepareOscillator,
     .run = runOscillator},
    {.name = "Filter",
     .paramBytes = 3,
     .stack = {1, 0},
     .keepsSlotState = true,
     .cost = 2,
     .run = runFilter,
     .runTogether = runFiltersTogether},
    {.name = "Distortion", .paramBytes = 2, .stack = {1, 0}, .keepsSlotState = true, .run = runDistortion},
    {.name = "Delay",
     .paramBytes = 6,
     .stack = {1, 0},
     .endsNotePrefix = true,
     .delayLines = delayLines,
     .cost = 0,
     .costPerLine = 2,
     .checkBytes = checkDelay,
     .run = runDelay,
     .runTogether = runDelaysTogether,
     .pairsOnTwoRows = delaysPairOnTwoRows,
     .runHalfOfPair = runStereoDelayHalf},
    {.name = "StackOp",
     .paramBytes = 1,
     .stack = {0, 0},
     .stackByOperation = stackOpEffect,
     .swapsTopTwo = isSwap,
     .run = runStackOp},
    {.name = "Store",
     .paramBytes = 2,
     .stack = {1, 0},
     .writes = storeTarget,
     .writesSameValue = storesSameValue,
     .run = runStore},
    {.name = "Pan", .paramBytes = 0, .stack = {1, +1}, .endsNotePrefix = true, .run = runPan},
    {.name = "Out", .paramBytes = 2, .stack = {2, -2}, .endsNotePrefix = true, .writesOutputBlock = true, .run = runOut},
    {.name = "Accumulate",
     .paramBytes = 1,
     .stack = {0, +2},
     .endsNotePrefix = true,
     .readsMix = true,
     .checkBytes = checkAccumulate,
     .run = runAccumulate},
    {.name = "GlobalStore",
     .paramBytes = 5,
     .stack = {1, 0},
     .endsNotePrefix = true,
     .writes = globalStoreTarget,
     .writesAnyRecord = true,
     .checkBytes = checkGlobalStore,
     .run = runGlobalStore},
};

StackEffect stackEffect(uint8_t opcode, uint8_t firstParamByte) {
    // The opcode is not range-checked: it must be below kOpcodeCount.
    const UnitKind& kind = kUnitTable[opcode];
    // A kind with stackByOperation never has its fixed stack entry used, so StackOp's {0, 0} is
    // only a filler.
    return kind.stackByOperation ? kind.stackByOperation(firstParamByte) : kind.stack;
}

uint32_t globalStoreOffset(const uint8_t* raw) {
    // Lowest byte first, starting at raw[1]; raw[0] is no part of the offset. Bytes 0x1C, 0x04, 0,
    // 0 give 1052. The widening before each shift keeps a high raw[4] from overflowing a signed
    // int.
    return raw[1] | (uint32_t{raw[2]} << 8) | (uint32_t{raw[3]} << 16) | (uint32_t{raw[4]} << 24);
}
