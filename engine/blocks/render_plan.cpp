#include "engine/blocks/render_plan.h"

#include <algorithm>
#include <bit>
#include <numeric>

#include "engine/unit_table.h"
#include "engine/blocks/memo_plan.h"
#include "song/timing.h"
#include "units/envelope.h"
#include "units/oscillator.h"
#include "units/stack_op.h"
#include "units/units.h"

namespace {

// The slot a Store writes in its own record.
int ownSlotWritten(const PreparedUnit& store) { return writtenCell(store, kGlobalVoice).slot(); }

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
        if (unit.stackDepth + std::max(0, stackEffect(unit).change) > rows) return false;
    }
    return true;
}



// Whether a GlobalStore writes into a block-run unit of another record: the only kind of
// GlobalStore that blocks can follow, and then the writer feeds that unit.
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
        StackEffect effect = stackEffect(unit);
        int bottom = unit.stackDepth - effect.needs;
        for (int d = bottom; d < unit.stackDepth; ++d) inputs[s] |= madeBy[d];
        for (int d = bottom; d < unit.stackDepth + effect.change; ++d) madeBy[d] = inputs[s] | 1u << s;
        int target = unit.opcode == kStore ? ownSlotWritten(unit) : -1;
        if (target > s && target < chain.length()) {
            inputs[target] |= inputs[s] | 1u << s;
        }
    }
    return inputs;
}

bool writesBackwards(const PreparedUnit& unit) {
    return unit.opcode == kStore && ownSlotWritten(unit) <= unit.slotIndex;
}

// The slots of each record that a GlobalStore writes, a bit per slot.
std::vector<uint32_t> globalStoreTargets(const Engine& engine) {
    std::vector<uint32_t> targets(kVoiceCount, 0);
    for (const PreparedUnit& unit : engine.units) {
        if (unit.opcode != kGlobalStore) continue;
        CellAddress target = writtenCell(unit, -1);
        if (target.slot() >= 0) targets[target.record] |= 1u << target.slot();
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
        StackEffect effect = stackEffect(unit);
        bool alone = unit.stackDepth - effect.needs >= depth && !(inputs[s] & runBefore) &&
                     !(globalTargets & 1u << s) && !drawsSharedNoise(unit) &&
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

// The Store's feed: into a unit of its own chain that runs over blocks, later in the sample
// or, from an early group, back into the units it runs before. False when it feeds none.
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
            if (unit.opcode == kAccumulate && record != kGlobalVoice) return false;
            if (drawsSharedNoise(unit) && sampleMajor) return false;
            if (unit.opcode != kGlobalStore) continue;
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

// The first Envelope's own loop over a tick: where it is the only sample-major unit, or the
// other is a Store of its output into its own gainMod.
void findLeadLoops(const Engine& engine, RenderPlan& plan) {
    for (int record = 0; record < kInstrumentCount; ++record) {
        ChainPlan& chain = plan.chains[record];
        if (chain.length() == 0 || engine.units[chain.begin].opcode != kEnvelope) continue;
        const PreparedUnit* second = chain.sampleMajorUnits == 2 ? &engine.units[chain.begin + 1] : nullptr;
        CellAddress written = second && second->opcode == kStore ? writtenCell(*second, record) : CellAddress{-1, 0};
        chain.gainLoop = written.slot() == 0 && written.field() == EnvelopeSlot::kGainMod;
        chain.envelopeLoop = chain.sampleMajorUnits == 1 || chain.gainLoop;
    }
}

// Whether two Oscillators are fed the same values in every field but their gains.
bool fedAlikeButTheGain(const RenderPlan& plan, int first, int second) {
    auto alsoFedIn = [&](int unit, int other) {
        for (const FeedLink& feed : plan.feeds) {
            if (feed.reader != unit || feed.field == OscillatorSlot::kGainMod) continue;
            auto same = [&](const FeedLink& b) {
                return b.reader == other && b.field == feed.field && b.lag == feed.lag && b.writer == feed.writer;
            };
            if (std::none_of(plan.feeds.begin(), plan.feeds.end(), same)) return false;
        }
        return true;
    };
    return alsoFedIn(first, second) && alsoFedIn(second, first);
}

// The Oscillator right after a chain's memo prefix whose waveform the memo can keep too:
// one whose only feed is into its gain.
void findMemoWaveforms(const Engine& engine, RenderPlan& plan) {
    for (int record = 0; record < kInstrumentCount; ++record) {
        ChainPlan& chain = plan.chains[record];
        int unit = chain.leadEnd();
        if (chain.memoUnits == 0 || unit >= chain.end || chain.runsEarly(unit)) continue;
        const PreparedUnit& oscillator = engine.units[unit];
        bool onlyGainFed = std::all_of(plan.feeds.begin(), plan.feeds.end(), [&](const FeedLink& feed) {
            return feed.reader != unit || feed.field == OscillatorSlot::kGainMod;
        });
        if (oscillator.opcode == kOscillator && !drawsNoise(oscillator) && onlyGainFed) chain.memoWaveform = unit;
    }
}

// Units over blocks that one of them runs together: twin Oscillators, stereo pairs of Delays
// and the Accumulates of a chain that can share their pass over the mix.
void findPartners(const Engine& engine, RenderPlan& plan) {
    std::vector<bool> twin(engine.units.size(), false);
    for (int record = 0; record < kInstrumentCount; ++record) {
        const ChainPlan& chain = plan.chains[record];
        for (int i = chain.blockBegin(); i + 1 < chain.end; ++i) {
            const PreparedUnit& first = engine.units[i];
            const PreparedUnit& second = engine.units[i + 1];
            bool oscillators = first.opcode == kOscillator && second.opcode == kOscillator;
            // The note memo may replay the first without running it: then the second
            // would find no waveform.
            bool splitByMemo = i + 1 == chain.leadEnd();
            if (!oscillators || twin[i] || splitByMemo || !sameWaveformBytes(first, second) ||
                !fedAlikeButTheGain(plan, i, i + 1)) {
                continue;
            }
            plan.twins.push_back({i, i + 1});
            twin[i + 1] = true;
        }
    }
    // Delay, Swap, Delay, Swap: the two Delays work on two rows that never meet (a stereo
    // pair, left on top), so the first runs both in one loop, which overlaps their
    // recurrences; the Swaps, which cancel out, need not move the rows.
    for (const ChainPlan& chain : plan.chains) {
        for (int i = chain.blockBegin(); i + 3 < chain.end; ++i) {
            if (formsStereoDelayPair(&engine.units[i])) plan.stereoDelays.push_back({i, i + 2});
        }
    }
    // Two Accumulates of a chain (the global chain's aux and main sums): the first sums both
    // pairs in one pass over the mix when nothing between them reaches the second's rows.
    for (const ChainPlan& chain : plan.chains) {
        for (int i = chain.blockBegin(); i < chain.end; ++i) {
            if (engine.units[i].opcode != kAccumulate) continue;
            int later = i + 1;
            while (later < chain.end && engine.units[later].opcode != kAccumulate) ++later;
            if (later == chain.end || !rowsFreeBetween(engine, i, later)) continue;
            plan.sharedSums.push_back({i, later});
            i = later;
        }
    }
}

// Each instrument's block-run units of the kinds that run two in one loop, in chain order
// (not a Delay of a stereo pair, which already runs with its partner), paired one by one with
// the next instrument's whose units are of the same kinds in the same order.
void findChainPairs(const Engine& engine, RenderPlan& plan) {
    std::vector<bool> inStereoPair(engine.units.size(), false);
    for (const UnitPair& pair : plan.stereoDelays) inStereoPair[pair.first] = inStereoPair[pair.second] = true;
    auto kindsOf = [&](const std::vector<int>& units) {
        std::vector<uint8_t> kinds;
        for (int unit : units) kinds.push_back(engine.units[unit].opcode);
        return kinds;
    };
    std::vector<std::vector<int>> waiting;  // instruments' units that have no partner yet
    for (int record = 0; record < kInstrumentCount; ++record) {
        const ChainPlan& chain = plan.chains[record];
        std::vector<int> units;
        for (int i = chain.leadEnd(); i < chain.end; ++i) {
            if (kindOf(engine.units[i]).runTogether && !chain.runsEarly(i) && !inStereoPair[i]) units.push_back(i);
        }
        if (units.empty()) continue;
        auto partner = std::find_if(waiting.begin(), waiting.end(),
                                    [&](const std::vector<int>& w) { return kindsOf(w) == kindsOf(units); });
        if (partner == waiting.end()) {
            waiting.push_back(units);
            continue;
        }
        for (size_t k = 0; k < units.size(); ++k) plan.chainPairs.push_back({(*partner)[k], units[k]});
        waiting.erase(partner);
    }
}

}  // namespace

RenderPlan planRender(const Engine& engine, bool memo) {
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
            if (drawsSharedNoise(unit)) {
                if (noiseUser >= 0) ties.join(record, noiseUser);
                noiseUser = record;
            }
            if (unit.opcode == kGlobalStore) ties.join(record, writtenCell(unit, record).record);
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
    for (int record = 0; record < kVoiceCount && memo; ++record) {
        plan.chains[record].memoUnits = noteMemoUnits(engine, record, plan.chains[record].sampleMajorUnits);
    }
    forEachFeed(engine, plan, [&](const FeedLink& link) { plan.feeds.push_back(link); });
    findLeadLoops(engine, plan);
    findMemoWaveforms(engine, plan);
    findPartners(engine, plan);
    findChainPairs(engine, plan);
    return plan;
}

uint32_t ChainPlan::clearedAtNoteOn() const {
    uint64_t blockRun = ((uint64_t{1} << length()) - 1) & ~((uint64_t{1} << sampleMajorUnits) - 1);
    return ~static_cast<uint32_t>(blockRun);
}

std::vector<bool> RenderPlan::runByPartner(size_t units) const {
    std::vector<bool> skipped(units, false);
    for (const UnitPair& pair : stereoDelays) {
        for (int unit : {pair.first + 1, pair.second, pair.second + 1}) skipped[unit] = true;
    }
    for (const UnitPair& pair : sharedSums) skipped[pair.second] = true;
    return skipped;
}
