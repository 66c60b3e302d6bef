#include "engine/blocks/render_plan.h"

#include <algorithm>
#include <bit>
#include <numeric>

#include "engine/unit_table.h"

namespace {

// The slot a unit that writes its own record writes.
int ownSlotWritten(const PreparedUnit& store) { return writtenCell(store, kGlobalVoice).slot(); }

// Whether a write into another record is one into a block-run unit of that record: the only
// kind that blocks can follow, and then the writer feeds that unit.
bool writesBlockRunUnit(const Engine& engine, const int* sampleMajor, int record, CellAddress target) {
    int slot = target.slot();
    return target.record != record && slot >= sampleMajor[target.record] &&
           slot < engine.chains[target.record].length();
}

struct UnionFind {
    int parent[kVoiceCount];

    UnionFind() { std::iota(parent, parent + kVoiceCount, 0); }
    int find(int r) { return parent[r] == r ? r : parent[r] = find(parent[r]); }
    void join(int a, int b) { parent[find(a)] = find(b); }
};

struct ChainShape {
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
        StackEffect effect = unit.stackEffect;
        int bottom = unit.stackDepth - effect.needs;
        for (int d = bottom; d < unit.stackDepth; ++d) inputs[s] |= madeBy[d];
        for (int d = bottom; d < unit.stackDepth + effect.change; ++d) madeBy[d] = inputs[s] | 1u << s;
        int target = writesOwnRecord(unit) ? ownSlotWritten(unit) : -1;
        if (target > s && target < chain.length()) {
            inputs[target] |= inputs[s] | 1u << s;
        }
    }
    return inputs;
}

bool writesBackwards(const PreparedUnit& unit) {
    return writesOwnRecord(unit) && ownSlotWritten(unit) <= unit.slotIndex;
}

// The slots of each record that a unit of another chain may write, a bit per slot.
std::vector<uint32_t> globalStoreTargets(const Engine& engine) {
    std::vector<uint32_t> targets(kVoiceCount, 0);
    for (const PreparedUnit& unit : engine.units) {
        if (!writesAnyRecord(unit)) continue;
        CellAddress target = writtenCell(unit, -1);
        if (target.slot() >= 0) targets[target.record] |= 1u << target.slot();
    }
    return targets;
}

// The early units of an instrument whose block-run units from slot `first` on hold backward
// Stores, none of them a real loop: the group [begin, end) that computes what they store,
// which then runs over the block before the units it writes into. Empty when the group does
// not stand alone: it must take nothing within the sample from the units it runs before
// (the stack values below it, cells they store into it, another chain's, noise, whose draws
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
        StackEffect effect = unit.stackEffect;
        bool alone = unit.stackDepth - effect.needs >= depth && !(inputs[s] & runBefore) &&
                     !(globalTargets & 1u << s) && !unit.drawsSharedNoise &&
                     (!writesBackwards(unit) || (ownSlotWritten(unit) >= first && ownSlotWritten(unit) < begin));
        if (!alone) return {};
        if (s >= lastStore && unit.stackDepth + effect.change == depth) return {begin, s + 1};
    }
    return {};
}

// How an instrument runs: units through the last Store that writes backwards in a real loop
// (its value depends within the sample on the unit it writes into), and at least the first
// unit, one sample at a time; the others over blocks, a group whose Stores write backwards
// without a loop first, when it stands alone; else sample by sample through its last Store.
ChainShape planChain(const Engine& engine, int record, uint32_t globalTargets) {
    const ChainRange& chain = engine.chains[record];
    std::vector<uint32_t> inputs = sameSampleInputs(engine, record);
    int sampleMajor = record == kGlobalVoice ? 0 : 1;
    // A Store into a unit that runs sample by sample runs so too: repeat until none is left.
    for (bool grown = true; grown;) {
        grown = false;
        for (int s = sampleMajor; s < chain.length(); ++s) {
            const PreparedUnit& unit = engine.units[chain.begin + s];
            if (!writesBackwards(unit)) continue;
            int target = ownSlotWritten(unit);
            bool loop = target == s || (inputs[s] & 1u << target);
            if (loop || target < sampleMajor || record == kGlobalVoice) {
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

// The feed of a write into the own record (a Store's): into a unit of its own chain that runs
// over blocks, later in the sample or, from an early group, back into the units it runs
// before. False when it feeds none.
bool storeFeed(const Engine& engine, const RenderPlan& plan, int record, int i, FeedLink& link) {
    const ChainRange& chain = engine.chains[record];
    const PreparedUnit& unit = engine.units[i];
    const UnitSpan& early = plan.chains[record].earlyUnits;
    CellAddress target = writtenCell(unit, record);
    int slot = target.slot();
    bool forward = slot > unit.slotIndex;
    bool fromEarly = unit.slotIndex >= early.begin && unit.slotIndex < early.end && slot < early.begin;
    if (!(forward || fromEarly) || slot < plan.chains[record].sampleMajorUnits || slot >= chain.length() ||
        !keepsSlotState(engine.units[chain.begin + slot])) {
        return false;
    }
    link = FeedLink{i, chain.begin + slot, target.field(), forward ? 0 : 1, false};
    return true;
}

// The sample-major units of every chain, as the plan has them so far.
struct SampleMajor {
    int units[kVoiceCount];

    explicit SampleMajor(const RenderPlan& plan) {
        for (int record = 0; record < kVoiceCount; ++record) units[record] = plan.chains[record].sampleMajorUnits;
    }
};

template <typename Visit>
void forEachFeed(const Engine& engine, const RenderPlan& plan, Visit visit) {
    SampleMajor major(plan);
    const int* sampleMajor = major.units;
    for (int record = 0; record < kVoiceCount; ++record) {
        const ChainRange& chain = engine.chains[record];
        for (int i = chain.begin; i < chain.end; ++i) {
            const PreparedUnit& unit = engine.units[i];
            if (writesOwnRecord(unit)) {
                FeedLink link;
                if (storeFeed(engine, plan, record, i, link)) visit(link);
            } else if (writesAnyRecord(unit)) {
                CellAddress target = writtenCell(unit, record);
                if (!writesBlockRunUnit(engine, sampleMajor, record, target)) continue;  // blocksCanFollow refuses it
                int reader = engine.chains[target.record].begin + target.slot();
                if (keepsSlotState(engine.units[reader])) {
                    // A record that runs before the writer sees the value one sample later.
                    visit(FeedLink{i, reader, target.field(),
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
            bool sampleMajor = unit.slotIndex < plan.chains[record].sampleMajorUnits;
            if (readsMix(unit) && record != kGlobalVoice) return false;
            if (unit.drawsSharedNoise && sampleMajor) return false;
            if (!writesAnyRecord(unit)) continue;
            CellAddress target = writtenCell(unit, record);
            if (!writesBlockRunUnit(engine, SampleMajor(plan).units, record, target)) return false;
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
        ChainPlan& chain = plan.chains[record];
        chain.begin = engine.chains[record].begin;
        chain.end = engine.chains[record].end;
        chain.sampleMajorUnits = chain.length();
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
        ChainShape shape = planChain(engine, record, globalTargets[record]);
        ChainPlan& chainPlan = plan.chains[record];
        chainPlan.begin = engine.chains[record].begin;
        chainPlan.end = engine.chains[record].end;
        chainPlan.sampleMajorUnits = shape.sampleMajorUnits;
        chainPlan.earlyUnits = shape.earlyUnits;
        const ChainRange& chain = engine.chains[record];
        for (int i = chain.begin; i < chain.end; ++i) {
            const PreparedUnit& unit = engine.units[i];
            if (unit.drawsSharedNoise) {
                if (noiseUser >= 0) ties.join(record, noiseUser);
                noiseUser = record;
            }
            if (writesAnyRecord(unit)) ties.join(record, writtenCell(unit, record).record);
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
    forEachFeed(engine, plan, [&](const FeedLink& link) { plan.feeds.push_back(link); });
    return plan;
}

uint32_t ChainPlan::clearedAtNoteOn() const {
    uint64_t blockRun = ((uint64_t{1} << length()) - 1) & ~((uint64_t{1} << sampleMajorUnits) - 1);
    return ~static_cast<uint32_t>(blockRun);
}
