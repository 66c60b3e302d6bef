#include "engine/chain.h"

#include <cstring>

#include "engine/sequencer.h"
#include "units/units.h"

void decodeParams(std::span<const uint8_t> stream, size_t& cursor, int count, float* paramBlock) {
    for (int k = 0; k < count; ++k) paramBlock[k] = stream[cursor + k] * 0.0078125f;
    cursor += count;
}

namespace {

// Floats from one line's ring to the next: its length, up to whole cache lines.
size_t ringStride(uint16_t length) { return (size_t{length} + 15) / 16 * 16; }

// Resolves what a unit's bytes name: the cell it writes, its delay lines (by the index of
// their first line, resolved to addresses once all are counted).
void resolveTargets(Engine& engine, int record, PreparedUnit& unit, int& delayCursor,
                    std::vector<int>& firstLine) {
    if (writesCell(unit)) {
        CellAddress target = writtenCell(unit, record);
        unit.target = &engine.record(target.record).cell(target.cell);
    }
    unit.lineCount = delayLinesTaken(unit);
    if (unit.lineCount == 0) return;
    // Lines are handed out in the order the Delay units run, through all chains.
    int delayIndex = unit.raw[4];
    for (int k = 0; k < unit.lineCount; ++k) {
        unit.lineLength[k] = engine.song.delayTimes[delayIndex + k];
    }
    firstLine.push_back(delayCursor);
    delayCursor += unit.lineCount;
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
            unit.stackEffect = stackEffect(opcode, unit.raw[0]);
            unit.drawsSharedNoise = kind.drawsNoise && kind.drawsNoise(unit);
            if (kind.prepare) kind.prepare(unit);
            resolveTargets(*engine, record, unit, delayCursor, firstLine);
            depth += unit.stackEffect.change;
            engine->units.push_back(unit);
        }
        engine->chains[record].end = static_cast<int>(engine->units.size());
    }

    // One record more than the lines taken: the last Delay unit's tail record.
    engine->delayLines.resize(delayCursor + 1);
    size_t next = 0;
    size_t ringFloats = 0;
    for (PreparedUnit& unit : engine->units) {
        if (unit.lineCount == 0) continue;
        unit.lines = &engine->delayLines[firstLine[next]];
        unit.tail = &engine->delayLines[firstLine[next] + unit.lineCount];
        for (int k = 0; k < unit.lineCount; ++k) ringFloats += ringStride(unit.lineLength[k]);
        ++next;
    }
    // Each line's ring at its own length, rounded up to whole cache lines' worth of floats.
    engine->delayRings.resize(ringFloats);
    size_t ring = 0;
    for (PreparedUnit& unit : engine->units) {
        if (unit.lineCount == 0) continue;
        for (int k = 0; k < unit.lineCount; ++k) {
            unit.lines[k].ring = &engine->delayRings[ring];
            ring += ringStride(unit.lineLength[k]);
        }
    }
    return engine;
}

void runUnit(const UnitRun& run) { kindOf(run.unit).run(run); }

void runChain(Engine& engine, int record, const UnitWiring& wiring) {
    VoiceRecord& voice = engine.record(record);
    double stack[kSignalStackDepth];
    VoiceHeader header = sampleHeader(voice);
    MixView mix = recordOutputs(engine);
    const ChainRange& chain = engine.chains[record];
    for (int i = chain.begin; i < chain.end; ++i) {
        runUnit(UnitRun{voice, engine.units[i], wiring, {stack, 1}, &header, nullptr, mix, engine.noiseState, 0, 1});
    }
}
