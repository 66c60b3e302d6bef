#include "engine/chain.h"

#include <cstring>

#include "engine/sequencer.h"
#include "units/envelope.h"
#include "units/units.h"

const UnitKind kUnitTable[kOpcodeCount] = {
    {"end of chain", 0, 0, 0, false, nullptr},
    {"Envelope", 5, 0, +1, true, prepareEnvelope},
    {"Oscillator", 8, 0, +1, true, prepareOscillator},
    {"Filter", 3, 1, 0, true, nullptr},
    {"Distortion", 2, 1, 0, true, nullptr},
    {"Delay", 6, 1, 0, false, nullptr},  // its state is in its delay lines
    {"StackOp", 1, 0, 0, false, nullptr},
    {"Store", 2, 1, 0, false, nullptr},
    {"Pan", 0, 1, +1, false, nullptr},
    {"Out", 2, 2, -2, false, nullptr},
    {"Accumulate", 1, 0, +2, false, nullptr},
    {"GlobalStore", 5, 1, 0, false, nullptr},
};

void decodeParams(std::span<const uint8_t> stream, size_t& cursor, int count, float* paramBlock) {
    for (int k = 0; k < count; ++k) paramBlock[k] = stream[cursor + k] * 0.0078125f;
    cursor += count;
}

StackEffect stackEffect(uint8_t opcode, uint8_t firstParamByte) {
    if (opcode == kStackOp) return stackOpEffect(firstParamByte);
    return {kUnitTable[opcode].stackNeeds, kUnitTable[opcode].stackChange};
}

uint32_t globalStoreOffset(const uint8_t* raw) {
    return raw[1] | (uint32_t{raw[2]} << 8) | (uint32_t{raw[3]} << 16) | (uint32_t{raw[4]} << 24);
}

CellAddress globalStoreTarget(const uint8_t* raw) {
    uint32_t offset = globalStoreOffset(raw);
    return {static_cast<int>(offset / kVoiceRecordBytes), static_cast<int>(offset % kVoiceRecordBytes) / 4};
}

int slotOfCell(int cell) {
    return cell >= kFirstSlotCell && cell < kOutputBlockCell ? (cell - kFirstSlotCell) / kCellsPerSlot : -1;
}

namespace {

// Floats from one line's ring to the next: its length, up to whole cache lines.
size_t ringStride(uint16_t length) { return (size_t{length} + 15) / 16 * 16; }

// Resolves what a unit's bytes name: its target cell, its delay lines (by index for now).
void resolveTargets(Engine& engine, int record, PreparedUnit& unit, int& delayCursor,
                    std::vector<int>& firstLine) {
    switch (unit.opcode) {
        case kStore:
            unit.target = &engine.record(record).cell(kFirstSlotCell + unit.raw[1]);
            break;
        case kGlobalStore: {
            CellAddress target = globalStoreTarget(unit.raw);
            unit.target = &engine.record(target.record).cell(target.cell);
            break;
        }
        case kDelay: {
            // Lines are handed out in the order the Delay units run, through all chains.
            int delayIndex = unit.raw[4];
            unit.lineCount = unit.raw[5];
            for (int k = 0; k < unit.lineCount; ++k) {
                unit.lineLength[k] = engine.song.delayTimes[delayIndex + k];
            }
            firstLine.push_back(delayCursor);
            delayCursor += unit.lineCount;
            break;
        }
        default:
            break;
    }
}

}  // namespace

std::unique_ptr<Engine> makeEngine(const SongData& song) {
    auto engine = std::make_unique<Engine>();
    engine->song = song;
    size_t commandCursor = 0;
    size_t paramCursor = 0;
    int delayCursor = 0;
    std::vector<int> firstLine;

    for (int record = 0; record < kVoiceCount; ++record) {
        engine->chains[record].begin = static_cast<int>(engine->units.size());
        int depth = 0;
        for (uint8_t slot = 0;; ++slot) {
            uint8_t opcode = song.commands[commandCursor++];
            if (opcode == kEndOfChain) break;
            const UnitKind& kind = kUnitTable[opcode];
            PreparedUnit unit{};
            unit.opcode = opcode;
            unit.slotIndex = slot;
            unit.stackDepth = static_cast<uint8_t>(depth);
            std::memcpy(unit.raw, song.params.data() + paramCursor, kind.paramBytes);
            decodeParams(song.params, paramCursor, kind.paramBytes, unit.param);
            if (kind.prepare) kind.prepare(unit);
            resolveTargets(*engine, record, unit, delayCursor, firstLine);
            depth += stackEffect(opcode, unit.raw[0]).change;
            engine->units.push_back(unit);
        }
        ChainRange& chain = engine->chains[record];
        chain.end = static_cast<int>(engine->units.size());
        chain.sampleMajorUnits = chain.end - chain.begin;
        chain.earlyBegin = chain.end;
        chain.earlyEnd = chain.end;
    }

    // One record more than the lines taken: the last Delay unit's tail record.
    engine->delayLines.resize(delayCursor + 1);
    size_t next = 0;
    size_t ringFloats = 0;
    for (PreparedUnit& unit : engine->units) {
        if (unit.opcode != kDelay) continue;
        unit.lines = &engine->delayLines[firstLine[next]];
        unit.tail = &engine->delayLines[firstLine[next] + unit.lineCount];
        for (int k = 0; k < unit.lineCount; ++k) ringFloats += ringStride(unit.lineLength[k]);
        ++next;
    }
    // Each line's ring at its own length, rounded up to whole cache lines' worth of floats.
    engine->delayRings.resize(ringFloats);
    size_t ring = 0;
    for (PreparedUnit& unit : engine->units) {
        if (unit.opcode != kDelay) continue;
        for (int k = 0; k < unit.lineCount; ++k) {
            unit.lines[k].ring = &engine->delayRings[ring];
            ring += ringStride(unit.lineLength[k]);
        }
    }
    return engine;
}

void runUnit(const UnitRun& run) {
    // A switch rather than a call through a table: the compiler can inline the units.
    switch (run.unit.opcode) {
        case kEnvelope: runEnvelope(run); break;
        case kOscillator: runOscillator(run); break;
        case kFilter: runFilter(run); break;
        case kDistortion: runDistortion(run); break;
        case kDelay: runDelay(run); break;
        case kStackOp: runStackOp(run); break;
        case kStore: runStore(run); break;
        case kPan: runPan(run); break;
        case kOut: runOut(run); break;
        case kAccumulate: runAccumulate(run); break;
        case kGlobalStore: runGlobalStore(run); break;
        default: break;
    }
}

MixView recordOutputs(const Engine& engine) {
    // The records lie one after another, each OutputBlock a whole number of blocks from the
    // next one's.
    static_assert(sizeof(RecordStorage) % sizeof(OutputBlock) == 0);
    return {&engine.records[0].voice.output, sizeof(RecordStorage) / sizeof(OutputBlock)};
}

void runUnit(Engine& engine, int record, PreparedUnit& unit, SignalStack& stack, const MixView& mix) {
    VoiceRecord& voice = engine.record(record);
    VoiceHeader header = sampleHeader(voice);
    runUnit(UnitRun{voice, unit, {stack.values, 1}, &header, nullptr, mix, engine.noiseState, 0, 1});
    stack.depth = unit.stackDepth + stackEffect(unit.opcode, unit.raw[0]).change;
}

void runChain(Engine& engine, int record, const MixView& mix) {
    VoiceRecord& voice = engine.record(record);
    double stack[kSignalStackDepth];
    VoiceHeader header = sampleHeader(voice);
    const ChainRange& chain = engine.chains[record];
    for (int i = chain.begin; i < chain.end; ++i) {
        runUnit(UnitRun{voice, engine.units[i], {stack, 1}, &header, nullptr, mix, engine.noiseState, 0, 1});
    }
}

void runChain(Engine& engine, int record) { runChain(engine, record, recordOutputs(engine)); }
