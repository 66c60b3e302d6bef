#include "engine/render_plan.h"

#include <algorithm>
#include <bit>
#include <numeric>

#include "engine/chain.h"
#include "engine/note_memo.h"
#include "engine/timing.h"
#include "units/units.h"

namespace {

bool isNoiseOscillator(const PreparedUnit& unit) { return unit.opcode == kOscillator && drawsNoise(unit); }

bool isSwap(const PreparedUnit& unit) { return unit.opcode == kStackOp && unit.raw[0] == kStackSwap; }

// Delay, Swap, Delay, Swap, the Delays with as many lines each.
bool formsStereoDelayPair(const PreparedUnit* four) {
    return four[0].opcode == kDelay && isSwap(four[1]) && four[2].opcode == kDelay && isSwap(four[3]) &&
           four[0].lineCount == four[2].lineCount;
}

// Whether the rows that the Accumulate at `later` pushes are free from the Accumulate at
// `first` up to it: above the first's own pair, and reached by no unit between them.
bool rowsFreeBetween(const Engine& engine, int first, int later) {
    int rows = engine.units[later].stackDepth;
    if (rows < engine.units[first].stackDepth + 2) return false;
    for (int i = first + 1; i < later; ++i) {
        const PreparedUnit& unit = engine.units[i];
        if (unit.stackDepth + std::max(0, stackEffect(unit.opcode, unit.raw[0]).change) > rows) return false;
    }
    return true;
}

bool keepsState(const PreparedUnit& unit) { return kUnitTable[unit.opcode].keepsSlotState; }


// Whether a GlobalStore writes into a block-run unit of another record: the only kind of
// GlobalStore that blocks can follow, and then the writer feeds that unit.
bool writesBlockRunUnit(const Engine& engine, const int* sampleMajor, int record, CellAddress target) {
    int slot = slotOfCell(target.cell);
    return target.record != record && slot >= sampleMajor[target.record] &&
           slot < engine.chains[target.record].length();
}

struct UnionFind {
    int parent[kVoiceCount];

    UnionFind() { std::iota(parent, parent + kVoiceCount, 0); }
    int find(int r) { return parent[r] == r ? r : parent[r] = find(parent[r]); }
    void join(int a, int b) { parent[find(a)] = find(b); }
};

struct ChainPlan {
    int sampleMajorUnits;
    UnitSpan earlyUnits;
};

// Which units of a chain each unit takes values from within one sample, bit s for the unit
// in slot s, through every step back: the makers of the stack values it reads, and the
// Stores earlier in the chain that write a cell of its slot (with what those took).
std::vector<uint32_t> sameSampleInputs(const Engine& engine, int record) {
    const ChainRange& chain = engine.chains[record];
    std::vector<uint32_t> inputs(chain.length(), 0);
    uint32_t madeBy[kSignalStackDepth] = {};  // per stack depth: what its value came from
    for (int s = 0; s < chain.length(); ++s) {
        const PreparedUnit& unit = engine.units[chain.begin + s];
        StackEffect effect = stackEffect(unit.opcode, unit.raw[0]);
        int bottom = unit.stackDepth - effect.needs;
        for (int d = bottom; d < unit.stackDepth; ++d) inputs[s] |= madeBy[d];
        for (int d = bottom; d < unit.stackDepth + effect.change; ++d) madeBy[d] = inputs[s] | 1u << s;
        int target = unit.raw[1] / kCellsPerSlot;
        if (unit.opcode == kStore && target > s && target < chain.length()) {
            inputs[target] |= inputs[s] | 1u << s;
        }
    }
    return inputs;
}

bool writesBackwards(const PreparedUnit& unit) {
    return unit.opcode == kStore && unit.raw[1] / kCellsPerSlot <= unit.slotIndex;
}

// The slots of each record that a GlobalStore writes, a bit per slot.
std::vector<uint32_t> globalStoreTargets(const Engine& engine) {
    std::vector<uint32_t> targets(kVoiceCount, 0);
    for (const PreparedUnit& unit : engine.units) {
        if (unit.opcode != kGlobalStore) continue;
        CellAddress target = globalStoreTarget(unit.raw);
        if (slotOfCell(target.cell) >= 0) targets[target.record] |= 1u << slotOfCell(target.cell);
    }
    return targets;
}

// The early units of an instrument whose block-run units from slot `first` on hold backward
// Stores, none of them a real loop: the group [begin, end) that computes what they store,
// which then runs over the block before the units it writes into. Empty when the group does
// not stand alone: it must take nothing within the sample from the units it runs before
// (the stack values below it, cells they store into it, a GlobalStore's, noise, whose draws
// come before the chain's first units), must leave the stack as it found it and must touch
// no stack value that is still live below the units it runs before.
UnitSpan earlyGroup(const Engine& engine, int record, int first, const std::vector<uint32_t>& inputs,
                    uint32_t globalTargets) {
    const ChainRange& chain = engine.chains[record];
    auto unitAt = [&](int s) -> const PreparedUnit& { return engine.units[chain.begin + s]; };
    if (first >= chain.length()) return {};
    uint32_t blockRun = ~0u << first;
    int begin = chain.length();
    int lastStore = -1;
    for (int s = first; s < chain.length(); ++s) {
        if (!writesBackwards(unitAt(s))) continue;
        uint32_t group = (inputs[s] | 1u << s) & blockRun;
        begin = std::min(begin, std::countr_zero(group));
        lastStore = s;
    }
    if (lastStore < 0) return {};
    int depth = unitAt(begin).stackDepth;
    if (depth < unitAt(first).stackDepth) return {};
    uint32_t runBefore = blockRun & ((1u << begin) - 1);
    for (int s = begin; s < chain.length(); ++s) {
        const PreparedUnit& unit = unitAt(s);
        StackEffect effect = stackEffect(unit.opcode, unit.raw[0]);
        bool alone = unit.stackDepth - effect.needs >= depth && !(inputs[s] & runBefore) &&
                     !(globalTargets & 1u << s) && !isNoiseOscillator(unit) &&
                     (!writesBackwards(unit) || (unit.raw[1] / kCellsPerSlot >= first &&
                                                 unit.raw[1] / kCellsPerSlot < begin));
        if (!alone) return {};
        if (s >= lastStore && unit.stackDepth + effect.change == depth) return {begin, s + 1};
    }
    return {};
}

// How an instrument runs: units through the last Store that writes backwards in a real loop
// (its value depends within the sample on the unit it writes into), and at least the first
// unit, one sample at a time; the others over blocks, a group whose Stores write backwards
// without a loop first, when it stands alone; else sample by sample through its last Store.
ChainPlan planChain(const Engine& engine, int record, uint32_t globalTargets) {
    const ChainRange& chain = engine.chains[record];
    std::vector<uint32_t> inputs = sameSampleInputs(engine, record);
    int sampleMajor = record == kGlobalVoice ? 0 : 1;
    // A Store into a unit that runs sample by sample runs so too: repeat until none is left.
    for (bool grown = true; grown;) {
        grown = false;
        for (int s = sampleMajor; s < chain.length(); ++s) {
            const PreparedUnit& unit = engine.units[chain.begin + s];
            int target = unit.raw[1] / kCellsPerSlot;
            bool loop = target == s || (inputs[s] & 1u << target);
            if (writesBackwards(unit) && (loop || target < sampleMajor || record == kGlobalVoice)) {
                sampleMajor = s + 1;
                grown = true;
            }
        }
    }
    sampleMajor = std::min(sampleMajor, chain.length());
    UnitSpan early = earlyGroup(engine, record, sampleMajor, inputs, globalTargets);
    bool backwardLeft = false;
    for (int s = sampleMajor; s < chain.length(); ++s) {
        backwardLeft = backwardLeft || writesBackwards(engine.units[chain.begin + s]);
    }
    if (backwardLeft && early.begin == early.end) {
        for (int s = sampleMajor; s < chain.length(); ++s) {
            if (writesBackwards(engine.units[chain.begin + s])) sampleMajor = s + 1;
        }
    }
    return {sampleMajor, early};
}

// A cell written by one unit and read by a unit that runs over blocks, later in the sample
// (lag 0) or in the next one (lag 1): the reader needs the value of every sample.
struct FeedLink {
    int writer;  // unit indexes
    int reader;
    int field;
    int lag;
    bool flagged;  // the writer may skip samples (GlobalStore in a silent voice)
    // A Store whose cell this is, when an earlier Store, the writer, writes the same values:
    // the reader then takes the earlier one's feed, and this one writes nothing. Else -1.
    int standsInFor = -1;
};

// The Store's feed: into a unit of its own chain that runs over blocks, later in the sample
// or, from an early group, back into the units it runs before. False when it feeds none.
bool storeFeed(const Engine& engine, const RenderPlan& plan, int record, int i, FeedLink& link) {
    const ChainRange& chain = engine.chains[record];
    const PreparedUnit& unit = engine.units[i];
    const UnitSpan& early = plan.earlyUnits[record];
    int slot = unit.raw[1] / kCellsPerSlot;
    bool forward = slot > unit.slotIndex;
    bool fromEarly = unit.slotIndex >= early.begin && unit.slotIndex < early.end && slot < early.begin;
    if (!(forward || fromEarly) || slot < plan.sampleMajorUnits[record] || slot >= chain.length() ||
        !keepsState(engine.units[chain.begin + slot])) {
        return false;
    }
    link = FeedLink{i, chain.begin + slot, unit.raw[1] % kCellsPerSlot, forward ? 0 : 1, false};
    return true;
}

// The first Store before this one that writes the same values (the same scale of the same
// top: nothing but Stores between them) and feeds a reader, or -1. Every such Store of a run
// finds the same first one, which alone writes.
int firstSameValuesStore(const Engine& engine, const RenderPlan& plan, int record, int i) {
    int first = -1;
    FeedLink link;
    for (int k = i - 1; k >= engine.chains[record].begin; --k) {
        const PreparedUnit& earlier = engine.units[k];
        if (earlier.opcode != kStore && earlier.opcode != kGlobalStore) break;
        if (earlier.opcode == kStore && earlier.raw[0] == engine.units[i].raw[0] &&
            storeFeed(engine, plan, record, k, link)) {
            first = k;
        }
    }
    return first;
}

template <typename Visit>
void forEachFeed(const Engine& engine, const RenderPlan& plan, Visit visit) {
    const int* sampleMajor = plan.sampleMajorUnits;
    for (int record = 0; record < kVoiceCount; ++record) {
        const ChainRange& chain = engine.chains[record];
        for (int i = chain.begin; i < chain.end; ++i) {
            const PreparedUnit& unit = engine.units[i];
            if (unit.opcode == kStore) {
                FeedLink link;
                if (!storeFeed(engine, plan, record, i, link)) continue;
                // The earlier Store takes the same top, so it runs where this one runs (in the
                // early group or not), before it, and so before this one's reader.
                int earlier = firstSameValuesStore(engine, plan, record, i);
                if (earlier >= 0) {
                    link.standsInFor = i;
                    link.writer = earlier;
                }
                visit(link);
            } else if (unit.opcode == kGlobalStore) {
                CellAddress target = globalStoreTarget(unit.raw);
                if (!writesBlockRunUnit(engine, sampleMajor, record, target)) continue;  // blocksCanFollow refuses it
                int reader = engine.chains[target.record].begin + slotOfCell(target.cell);
                if (keepsState(engine.units[reader])) {
                    // A record that runs before the writer sees the value one sample later.
                    visit(FeedLink{i, reader, (target.cell - kFirstSlotCell) % kCellsPerSlot,
                                   target.record < record ? 1 : 0, true});
                }
            }
        }
    }
}

// Whether blocks can follow the song's ties between chains; on the way, records which
// record feeds which.
bool blocksCanFollow(const Engine& engine, const RenderPlan& plan, std::vector<std::pair<int, int>>& feeds) {
    for (int record = 0; record < kVoiceCount; ++record) {
        const ChainRange& chain = engine.chains[record];
        for (int i = chain.begin; i < chain.end; ++i) {
            const PreparedUnit& unit = engine.units[i];
            bool sampleMajor = unit.slotIndex < plan.sampleMajorUnits[record];
            if (unit.opcode == kAccumulate && record != kGlobalVoice) return false;
            if (isNoiseOscillator(unit) && sampleMajor) return false;
            if (unit.opcode != kGlobalStore) continue;
            CellAddress target = globalStoreTarget(unit.raw);
            if (!writesBlockRunUnit(engine, plan.sampleMajorUnits, record, target)) return false;
            feeds.emplace_back(record, target.record);
        }
    }
    // Each read cell has one writer, and a reader takes at most kMaxFeeds.
    std::vector<int> feedCount(engine.units.size(), 0);
    std::vector<std::pair<int, int>> cells;
    bool fits = true;
    forEachFeed(engine, plan, [&](const FeedLink& link) {
        fits = fits && ++feedCount[link.reader] <= kMaxFeeds &&
               std::find(cells.begin(), cells.end(), std::pair{link.reader, link.field}) == cells.end();
        cells.emplace_back(link.reader, link.field);
    });
    return fits;
}

// Writers before the records they feed, otherwise record order; false on a cycle.
bool orderGroup(const std::vector<int>& group, const std::vector<std::pair<int, int>>& feeds,
                std::vector<int>& order) {
    std::vector<int> left = group;
    while (!left.empty()) {
        auto ready = std::find_if(left.begin(), left.end(), [&](int record) {
            return std::none_of(feeds.begin(), feeds.end(), [&](const std::pair<int, int>& feed) {
                return feed.second == record && feed.first != record &&
                       std::find(left.begin(), left.end(), feed.first) != left.end();
            });
        });
        if (ready == left.end()) return false;
        order.push_back(*ready);
        left.erase(ready);
    }
    return true;
}

// Every unit one sample at a time: the plain sample loop renders the song.
RenderPlan lockstepPlan(const Engine& engine) {
    RenderPlan plan;
    plan.lockstep = true;
    for (int record = 0; record < kVoiceCount; ++record) {
        plan.sampleMajorUnits[record] = engine.chains[record].length();
    }
    return plan;
}

}  // namespace

RenderPlan planRender(const Engine& engine) {
    RenderPlan plan;
    UnionFind ties;
    int noiseUser = -1;
    std::vector<uint32_t> globalTargets = globalStoreTargets(engine);
    for (int record = 0; record < kVoiceCount; ++record) {
        ChainPlan chainPlan = planChain(engine, record, globalTargets[record]);
        plan.sampleMajorUnits[record] = chainPlan.sampleMajorUnits;
        plan.earlyUnits[record] = chainPlan.earlyUnits;
        const ChainRange& chain = engine.chains[record];
        for (int i = chain.begin; i < chain.end; ++i) {
            const PreparedUnit& unit = engine.units[i];
            if (isNoiseOscillator(unit)) {
                if (noiseUser >= 0) ties.join(record, noiseUser);
                noiseUser = record;
            }
            if (unit.opcode == kGlobalStore) ties.join(record, globalStoreTarget(unit.raw).record);
        }
    }
    std::vector<std::pair<int, int>> feeds;
    if (!blocksCanFollow(engine, plan, feeds)) return lockstepPlan(engine);
    for (int record = 0; record < kInstrumentCount; ++record) {
        if (ties.find(record) == ties.find(kGlobalVoice)) return lockstepPlan(engine);
    }

    for (int record = 0; record < kInstrumentCount; ++record) {
        auto group = std::find_if(plan.groups.begin(), plan.groups.end(), [&](const std::vector<int>& g) {
            return ties.find(g[0]) == ties.find(record);
        });
        if (group == plan.groups.end()) {
            plan.groups.push_back({record});
        } else {
            group->push_back(record);
        }
    }
    for (const auto& group : plan.groups) {
        plan.blockOrder.emplace_back();
        if (!orderGroup(group, feeds, plan.blockOrder.back())) return lockstepPlan(engine);
    }
    forEachFeed(engine, plan, [&](const FeedLink& link) { plan.unitFeeds.emplace_back(link.writer, link.reader); });
    for (int record = 0; record < kVoiceCount; ++record) {
        plan.memoUnits[record] = noteMemoUnits(engine, record, plan.sampleMajorUnits[record]);
    }
    return plan;
}

namespace {

// Gives a writer its feed arrays, unless it has them (a Store that serves two readers), and
// connects them to the unit that reads the cell.
void connectFeed(Engine& engine, const FeedLink& link) {
    PreparedUnit& writer = engine.units[link.writer];
    PreparedUnit& reader = engine.units[link.reader];
    Feed& feed = reader.feeds[reader.feedCount++];
    feed = Feed{static_cast<uint8_t>(link.field), static_cast<uint8_t>(link.lag), {}, {}};
    if (link.standsInFor >= 0) engine.units[link.standsInFor].sameValuesAs = &writer;
    for (int set = 0; set < kBufferSets; ++set) {
        if (!writer.feedValues[set]) {
            engine.feedValues.emplace_back(kBlockFrames + 1, 0.0f);
            writer.feedValues[set] = engine.feedValues.back().data();
        }
        feed.values[set] = writer.feedValues[set];
        if (link.flagged) {
            engine.feedWritten.emplace_back(kBlockFrames + 1, 0);
            writer.feedWritten[set] = engine.feedWritten.back().data();
            feed.written[set] = writer.feedWritten[set];
        }
    }
}

}  // namespace

void prepareBlocks(Engine& engine, const RenderPlan& plan) {
    for (int record = 0; record < kVoiceCount; ++record) {
        ChainRange& chain = engine.chains[record];
        chain.sampleMajorUnits = plan.sampleMajorUnits[record];
        const UnitSpan& early = plan.earlyUnits[record];
        chain.earlyBegin = early.begin < early.end ? chain.begin + early.begin : chain.end;
        chain.earlyEnd = early.begin < early.end ? chain.begin + early.end : chain.end;
        chain.memoUnits = plan.memoUnits[record];
        for (int i = chain.begin; i < chain.end; ++i) {
            PreparedUnit& unit = engine.units[i];
            bool overBlocks = unit.slotIndex >= chain.sampleMajorUnits;
            unit.clearsOwnSlot = overBlocks && record != kGlobalVoice;
            if (isNoiseOscillator(unit)) {
                for (int set = 0; set < kBufferSets; ++set) {
                    engine.noiseValues.emplace_back(kBlockFrames, 0.0);
                    unit.noise[set] = engine.noiseValues.back().data();
                }
            }
        }
    }
    forEachFeed(engine, plan, [&](const FeedLink& link) { connectFeed(engine, link); });
    // Twin Oscillators among the units that run over blocks: the second takes the first's
    // waveform (the schedule keeps the two in one step).
    for (int record = 0; record < kInstrumentCount; ++record) {
        const ChainRange& chain = engine.chains[record];
        for (int i = chain.blockBegin(); i + 1 < chain.end; ++i) {
            PreparedUnit& first = engine.units[i];
            PreparedUnit& second = engine.units[i + 1];
            bool oscillators = first.opcode == kOscillator && second.opcode == kOscillator;
            // The note memo may replay the first without running it: then the second
            // would find no waveform.
            bool splitByMemo = i + 1 == chain.leadEnd();
            if (!oscillators || first.twinOf || splitByMemo || !sharesWaveform(first, second)) continue;
            for (int set = 0; set < kBufferSets; ++set) {
                engine.waveformValues.emplace_back(kBlockFrames, 0.0);
                first.waveform[set] = engine.waveformValues.back().data();
            }
            second.twinOf = &first;
        }
    }
    // Delay, Swap, Delay, Swap: the two Delays work on two rows that never meet (a stereo
    // pair, left on top), so the first runs both in one loop, which overlaps their
    // recurrences; the Swaps, which cancel out, need not move the rows.
    for (int record = 0; record < kVoiceCount; ++record) {
        const ChainRange& chain = engine.chains[record];
        for (int i = chain.blockBegin(); i + 3 < chain.end; ++i) {
            PreparedUnit* four = &engine.units[i];
            if (!formsStereoDelayPair(four)) continue;
            four[0].stereoPartner = &four[2];
            four[1].runByPartner = true;
            four[2].runByPartner = true;
            four[3].runByPartner = true;
        }
    }
    // Two Accumulates of a chain (the global chain's aux and main sums): the first sums both
    // pairs in one pass over the mix when nothing between them reaches the second's rows.
    for (int record = 0; record < kVoiceCount; ++record) {
        const ChainRange& chain = engine.chains[record];
        for (int i = chain.blockBegin(); i < chain.end; ++i) {
            if (engine.units[i].opcode != kAccumulate) continue;
            int later = i + 1;
            while (later < chain.end && engine.units[later].opcode != kAccumulate) ++later;
            if (later == chain.end || !rowsFreeBetween(engine, i, later)) continue;
            engine.units[i].alsoSums = &engine.units[later];
            engine.units[later].runByPartner = true;
            i = later;
        }
    }
}
