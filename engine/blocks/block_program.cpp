/*
 * Turns a render plan and its fast paths into per-unit wiring and the buffers that block rendering
 * works in. The wiring array comes first, because every later step indexes it by unit number or
 * stores pointers into it. Voice chains are then given flags, noise, stacks and headers, feeds
 * join writers to readers, and the fast paths add shared arrays and partner pointers on top. All
 * memory is taken from the program's own pool, and arrays are repeated per buffer set.
 */
#include "engine/blocks/block_program.h"

#include <algorithm>

#include "engine/unit_table.h"

namespace {

// The stack rows a chain's units reach: as deep as any unit finds or leaves the stack. Most
// chains reach three of the eight, and every buffer set holds a block of each row.
int stackRows(const Engine& engine, int record) {
    // Starting at one gives even an empty chain a row. A unit that finds depth 2 and changes it by
    // +1 raises the result to 3; one that finds 3 and changes it by -1 still needs 3, which is why
    // both depths count.
    int rows = 1;
    const ChainRange& chain = engine.chains[record];
    for (int i = chain.begin; i < chain.end; ++i) {
        const PreparedUnit& unit = engine.units[i];
        int after = unit.stackDepth + unit.stackEffect.change;
        rows = std::max({rows, static_cast<int>(unit.stackDepth), after});
    }
    return std::min(rows, kSignalStackDepth);
}

// Gives the writer whose arrays carry the values its feed arrays, unless it has them (a
// Store that serves two readers), and connects them to the unit that reads the cell. A Store
// whose values an earlier one writes (FastPaths::sameValueStores) writes nothing.
void connectFeed(BlockProgram& program, const FeedLink& link) {
    // If the link names unit 7 but unit 4 already writes the same values, the reader gets unit 4's
    // arrays and unit 7 is marked as writing nothing.
    int source = program.fast.feedSource(link.writer);
    if (source != link.writer) program.wiring[link.writer].fast.writesNothing = true;
    UnitWiring& writer = program.wiring[source];
    UnitWiring& reader = program.wiring[link.reader];
    Feed& feed = reader.feeds[reader.feedCount++];
    feed = Feed{static_cast<uint8_t>(link.field), static_cast<uint8_t>(link.lag), {}, {}};
    for (int set = 0; set < kBufferSets; ++set) {
        // A second reader of the same writer finds the pointer set and shares the array. The test
        // needs wiring that starts out null.
        if (!writer.feedValues[set]) writer.feedValues[set] = program.memory.take<float>(kBlockFrames + 1);
        feed.values[set] = writer.feedValues[set];
        if (link.flagged) {
            // Checked apart from the values, so a flagged link can still add this array after an
            // unflagged one made the values.
            if (!writer.feedWritten[set]) writer.feedWritten[set] = program.memory.take<uint8_t>(kBlockFrames + 1);
            feed.written[set] = writer.feedWritten[set];
        }
    }
}

}  // namespace

// The engine, plan, fast paths, vector path, muted instruments, buffer set count and mix ring size
// must be set in the program beforehand.
void buildBlockProgram(BlockProgram& program) {
    const Engine& engine = program.engine;
    const RenderPlan& plan = program.plan;
    const FastPaths& fast = program.fast;
    program.wiring = program.memory.take<UnitWiring>(engine.units.size());
    program.runByPartner = fast.runByPartner(engine.units.size());
    for (int record = 0; record < kVoiceCount; ++record) {
        const ChainPlan& chain = plan.chains[record];
        for (int i = chain.begin; i < chain.end; ++i) {
            UnitWiring& wiring = program.wiring[i];
            wiring.clearsOwnSlot = i >= chain.blockBegin() && record != kGlobalVoice;
            wiring.vectorPath = program.vectorPath;
            wiring.outputMuted = writesOutputBlock(engine.units[i]) && record != kGlobalVoice &&
                                 contains(program.mutedInstruments, record);
            // Skips only the noise buffers, so settings meant for every unit must stay above this
            // line.
            if (!engine.units[i].drawsSharedNoise) continue;
            for (int set = 0; set < kBufferSets; ++set) wiring.noise[set] = program.memory.take<double>(kBlockFrames);
        }
        int rows = stackRows(engine, record);
        for (int set = 0; set < program.bufferSets; ++set) {
            program.chains[record][set].stack = program.memory.take<double>(size_t{kBlockFrames} * rows);
            program.chains[record][set].header = program.memory.take<VoiceHeader>(kBlockFrames);
        }
    }
    for (const FeedLink& link : plan.feeds) connectFeed(program, link);
    for (const UnitPair& twin : fast.twins) {
        UnitWiring& first = program.wiring[twin.first];
        for (int set = 0; set < kBufferSets; ++set) first.fast.waveform[set] = program.memory.take<double>(kBlockFrames);
        program.wiring[twin.second].fast.twinOf = &first;
    }
    for (int record = 0; record < kInstrumentCount; ++record) {
        int unit = fast.chains[record].memoWaveform;
        if (unit < 0) continue;
        UnitWiring& wiring = program.wiring[unit];
        UnitWiring& own = *(program.waveformWiring[record] = program.memory.take<UnitWiring>(1));
        program.waveformVoice[record] = program.memory.take<VoiceRecord>(1);
        program.waveformState[record] = program.memory.take<UnitSlot>(kBufferSets);
        own.clearsOwnSlot = true;
        own.vectorPath = program.vectorPath;
        for (int set = 0; set < kBufferSets; ++set) {
            // A unit that is also the first of a twin pair keeps the array it got above. The twin
            // loop assigns without checking, so running it after this one would leave the two
            // wirings on different arrays.
            if (!wiring.fast.waveform[set]) wiring.fast.waveform[set] = program.memory.take<double>(kBlockFrames);
            own.fast.waveform[set] = wiring.fast.waveform[set];
            wiring.fast.givenState[set] = &program.waveformState[record][set];
        }
    }
    for (const UnitPair& pair : fast.stereoDelays) {
        // Points into the engine's unit list, which must not be reallocated while the program is
        // in use.
        program.wiring[pair.first].fast.stereoPartner = &engine.units[pair.second];
    }
    for (const UnitPair& pair : fast.sharedSums) {
        program.wiring[pair.first].fast.alsoSums = &engine.units[pair.second];
    }
    if (!fast.mixAdders.empty()) {
        for (int set = 0; set < kBufferSets; ++set) {
            program.runningMix[set] = program.memory.take<double>(size_t{kBlockFrames} * kMixSumValues);
        }
        const ChainPlan& global = plan.chains[kGlobalVoice];
        for (int i = global.begin; i < global.end; ++i) {
            // Global units that read the mix all share one running sum per buffer set; without mix
            // adders their pointers stay unset.
            if (!readsMix(engine.units[i])) continue;
            for (int set = 0; set < kBufferSets; ++set) program.wiring[i].fast.summedMix[set] = program.runningMix[set];
        }
    }
    program.mix = program.memory.take<OutputBlock>(size_t{program.mixRingBlocks} * kBlockFrames * kVoiceCount);
}
