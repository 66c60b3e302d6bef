#include "engine/blocks/memo_plan.h"

#include <algorithm>

#include "engine/unit_table.h"

namespace {

// The stack depth where the first `units` units of a chain leave it.
int depthAfter(const Engine& engine, const ChainRange& chain, int units) {
    if (units < chain.length()) return engine.units[chain.begin + units].stackDepth;
    const PreparedUnit& last = engine.units[chain.end - 1];
    return last.stackDepth + last.stackEffect.change;
}

// Roughly what the prefix costs a frame, by the unit table's costs: units that run sample by
// sample (but for a lone first Envelope, which has a loop of its own) twice as much.
double prefixCost(const Engine& engine, const ChainPlan& chain, const ChainFastPaths& fast) {
    double cost = 0;
    for (int i = chain.begin; i < chain.begin + fast.memoUnits; ++i) {
        const PreparedUnit& unit = engine.units[i];
        double unitCost = guessedCost(unit);
        bool sampleBySample = chain.sampleMajorUnits > 1 && unit.slotIndex < chain.sampleMajorUnits;
        cost += sampleBySample ? 2 * unitCost : unitCost;
    }
    if (fast.memoWaveform >= 0) cost += guessedCost(engine.units[fast.memoWaveform]);
    return cost;
}

// What a chain's memo could do with all the memory it can use: the frames it would replay,
// and the most it would keep at once (each kept segment from its recording to its last use;
// a released note for as long as the first Envelope takes to fall silent).
struct MemoDemand {
    double replayedFrames = 0;
    size_t bytes = 0;
};

MemoDemand memoDemand(const Engine& engine, const RenderPlan& plan, const FastPaths& fast, int record,
                      const std::vector<NoteSegment>& segments) {
    const ChainPlan& chain = plan.chains[record];
    const ChainFastPaths& chainFast = fast.chains[record];
    const UnitKind& lead = kindOf(engine.units[chain.begin]);
    uint32_t releasing = lead.releaseSamples ? lead.releaseSamples(engine.units[chain.begin]) : UINT32_MAX;
    size_t values = memoRows(engine, chain, chainFast) + memoFeedWriters(plan, fast, record).size() +
                    (chainFast.memoWaveform >= 0);
    size_t perChunk = kMemoChunkValues / std::max<size_t>(values, 1);
    struct Kept {
        MemoKey key;
        size_t chunks;
        size_t first;
        size_t lastUse;
    };
    std::vector<Kept> kept;
    MemoDemand demand;
    for (size_t s = 0; s + 1 < segments.size(); ++s) {
        const NoteSegment& segment = segments[s];
        auto served = std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return serves(k.key, segment); });
        if (served != kept.end()) {
            demand.replayedFrames += segment.frames;
            served->lastUse = s;
        } else if (nextUse(segments, keyOf(segment), static_cast<int>(s)) != kNeverNeeded) {
            uint32_t silent = segment.releaseFrames == kNoRelease ? UINT32_MAX : segment.releaseFrames + releasing;
            kept.push_back({keyOf(segment), (std::min(segment.frames, silent) + perChunk - 1) / perChunk, s, s});
        }
    }
    std::vector<long> change(segments.size() + 1, 0);
    for (const Kept& k : kept) {
        change[k.first] += static_cast<long>(k.chunks);
        change[k.lastUse + 1] -= static_cast<long>(k.chunks);
    }
    long chunks = 0;
    long most = 0;
    for (long c : change) most = std::max(most, chunks += c);
    demand.bytes = static_cast<size_t>(most) * kMemoChunkValues * sizeof(double);
    return demand;
}

// The longest start of the first `units` units of a record's chain that no unit outside it
// writes into: a slot that one writes ends the prefix before it.
int standAlonePrefix(const Engine& engine, int record, int units) {
    for (bool shortened = true; shortened;) {
        shortened = false;
        for (int writer = 0; writer < kVoiceCount; ++writer) {
            const ChainRange& writerChain = engine.chains[writer];
            for (int i = writerChain.begin; i < writerChain.end; ++i) {
                const PreparedUnit& unit = engine.units[i];
                if (!writesCell(unit) || (writer == record && unit.slotIndex < units)) continue;
                CellAddress target = writtenCell(unit, writer);
                int slot = target.slot();
                if (target.record == record && slot >= 0 && slot < units) {
                    units = slot;
                    shortened = true;
                }
            }
        }
    }
    return units;
}

}  // namespace

MemoKey keyOf(const NoteSegment& segment) {
    return {segment.note, segment.releaseFrames, segment.frames, segment.releaseFrames};
}

bool serves(const MemoKey& entry, const NoteSegment& segment) {
    if (entry.note != segment.note) return false;
    if (entry.releaseFrames == segment.releaseFrames) {
        return segment.frames <= entry.frames || entry.silentFrom != kNoRelease;
    }
    return segment.releaseFrames == kNoRelease && entry.releaseFrames != kNoRelease &&
           segment.frames <= entry.releaseFrames;
}

int nextUse(const std::vector<NoteSegment>& segments, const MemoKey& entry, int after) {
    int last = static_cast<int>(segments.size()) - 1;
    for (int s = after + 1; s < last; ++s) {
        if (serves(entry, segments[s])) return s;
    }
    return kNeverNeeded;
}

int memoRows(const Engine& engine, const ChainPlan& chain, const ChainFastPaths& fast) {
    return depthAfter(engine, ChainRange{chain.begin, chain.end}, fast.memoUnits);
}

std::vector<int> memoFeedWriters(const RenderPlan& plan, const FastPaths& fast, int record) {
    // A Store that writes the same values as an earlier one feeds its reader from that one's
    // arrays, which must then be kept even when the earlier one's own cell is in the prefix
    // (or the Store itself beyond it): the feed's source is the one that writes.
    const ChainPlan& chain = plan.chains[record];
    int prefixEnd = chain.begin + fast.chains[record].memoUnits;
    std::vector<int> writers;
    for (const FeedLink& feed : plan.feeds) {
        int source = fast.feedSource(feed.writer);
        bool intoThisChain = feed.reader >= chain.begin && feed.reader < chain.end;
        bool fromPrefix = source >= chain.begin && source < prefixEnd;
        if (intoThisChain && fromPrefix && feed.reader >= prefixEnd &&
            std::find(writers.begin(), writers.end(), source) == writers.end()) {
            writers.push_back(source);
        }
    }
    return writers;
}

NoteMemoShares shareNoteMemoBytes(const Engine& engine, const RenderPlan& plan, const FastPaths& fast,
                                  uint32_t frames, size_t bytes) {
    // Each chain's share goes by what its prefix costs to run; a chain that could use less
    // takes what it can use, and the others share the rest.
    NoteMemoShares shares;
    double cost[kVoiceCount] = {};
    size_t demand[kVoiceCount] = {};
    for (int record = 0; record < kVoiceCount; ++record) {
        if (fast.chains[record].memoUnits == 0) continue;
        MemoDemand most = memoDemand(engine, plan, fast, record, noteSegments(engine.song, record, frames));
        if (most.replayedFrames == 0) continue;
        cost[record] = prefixCost(engine, plan.chains[record], fast.chains[record]);
        demand[record] = most.bytes;
    }
    bool met[kVoiceCount] = {};
    size_t left = bytes;
    for (bool again = true; again;) {
        again = false;
        double open = 0;
        for (int record = 0; record < kVoiceCount; ++record) open += met[record] ? 0 : cost[record];
        for (int record = 0; record < kVoiceCount; ++record) {
            if (cost[record] == 0 || met[record]) continue;
            shares.bytes[record] = static_cast<size_t>(left * (cost[record] / open));
            if (shares.bytes[record] >= demand[record]) {
                shares.bytes[record] = demand[record];
                left -= demand[record];
                met[record] = true;
                again = true;
                break;
            }
        }
    }
    return shares;
}

int noteMemoUnits(const Engine& engine, const RenderPlan& plan, int record) {
    if (record == kGlobalVoice) return 0;  // it never has a note-on
    const ChainRange& chain = engine.chains[record];
    int units = 0;
    while (units < chain.length() && !endsNotePrefix(engine.units[chain.begin + units])) ++units;
    units = standAlonePrefix(engine, record, units);
    // Where the memo can end: an early group after the prefix, which runs over the block
    // before the units between, must find the prefix's rows below its own; and the units
    // that run sample by sample go with the note handling, all of them or none.
    while (units > 0 && !memoPrefixCanEndAt(engine, plan, record, units)) --units;
    return units;
}

bool memoPrefixCanEndAt(const Engine& engine, const RenderPlan& plan, int record, int units) {
    const ChainPlan& chain = plan.chains[record];
    const UnitSpan& early = chain.earlyUnits;
    // An early group after the cut runs over the block before the units between: it must
    // find the rows the memo fills below its own.
    const ChainRange range{chain.begin, chain.end};
    bool splitsEarly = units > early.begin && units < early.end;
    bool earlyAfter = early.begin < early.end && units <= early.begin;
    bool earlyAbove = !earlyAfter || depthAfter(engine, range, units) <= depthAfter(engine, range, early.begin);
    if (units < std::max(1, chain.sampleMajorUnits) || splitsEarly || !earlyAbove ||
        standAlonePrefix(engine, record, units) != units) {
        return false;
    }
    // What the memo would keep a sample, at most: the rows, a value per Store that feeds a
    // unit past the cut, and a waveform.
    int prefixEnd = chain.begin + units;
    std::vector<int> writers;
    for (const FeedLink& feed : plan.feeds) {
        bool past = feed.writer >= chain.begin && feed.writer < prefixEnd && feed.reader >= prefixEnd &&
                    feed.reader < chain.end;
        if (past && std::find(writers.begin(), writers.end(), feed.writer) == writers.end()) writers.push_back(feed.writer);
    }
    int rows = depthAfter(engine, range, units);
    return rows + static_cast<int>(writers.size()) + 1 <= kMaxMemoValues;
}
