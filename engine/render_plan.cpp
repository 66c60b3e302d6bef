#include "engine/render_plan.h"

#include <algorithm>
#include <numeric>

#include "engine/chain.h"
#include "engine/note_memo.h"
#include "engine/timing.h"
#include "units/units.h"

namespace {

bool isNoiseOscillator(const PreparedUnit& unit) { return unit.opcode == kOscillator && drawsNoise(unit); }

bool keepsState(const PreparedUnit& unit) { return kUnitTable[unit.opcode].keepsSlotState; }

int slotOfCell(int cell) { return cell >= kFirstSlotCell && cell < kOutputBlockCell ? (cell - kFirstSlotCell) / kCellsPerSlot : -1; }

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

// Units that must run sample by sample: through the last Store that writes backwards
// (seen only in the next sample) and, in an instrument, at least the first unit.
int sampleMajorUnits(const Engine& engine, int record) {
    int units = record == kGlobalVoice ? 0 : 1;
    const ChainRange& chain = engine.chains[record];
    for (int i = chain.begin; i < chain.end; ++i) {
        const PreparedUnit& unit = engine.units[i];
        if (unit.opcode == kStore && unit.raw[1] / kCellsPerSlot <= unit.slotIndex) {
            units = std::max(units, unit.slotIndex + 1);
        }
    }
    return std::min(units, chain.length());
}

// A cell written by one unit and read by a unit that runs over blocks, later in the sample
// (lag 0) or in the next one (lag 1): the reader needs the value of every sample.
struct FeedLink {
    int writer;  // unit indexes
    int reader;
    int field;
    int lag;
    bool flagged;  // the writer may skip samples (GlobalStore in a silent voice)
};

template <typename Visit>
void forEachFeed(const Engine& engine, const int* sampleMajor, Visit visit) {
    for (int record = 0; record < kVoiceCount; ++record) {
        const ChainRange& chain = engine.chains[record];
        for (int i = chain.begin; i < chain.end; ++i) {
            const PreparedUnit& unit = engine.units[i];
            if (unit.opcode == kStore) {
                int slot = unit.raw[1] / kCellsPerSlot;
                if (slot > unit.slotIndex && slot >= sampleMajor[record] && slot < chain.length() &&
                    keepsState(engine.units[chain.begin + slot])) {
                    visit(FeedLink{i, chain.begin + slot, unit.raw[1] % kCellsPerSlot, 0, false});
                }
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
    forEachFeed(engine, plan.sampleMajorUnits, [&](const FeedLink& link) {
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
    for (int record = 0; record < kVoiceCount; ++record) {
        plan.sampleMajorUnits[record] = sampleMajorUnits(engine, record);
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
    forEachFeed(engine, plan.sampleMajorUnits, [&](const FeedLink& link) { plan.unitFeeds.emplace_back(link.writer, link.reader); });
    for (int record = 0; record < kVoiceCount; ++record) {
        plan.memoUnits[record] = noteMemoUnits(engine, record, plan.sampleMajorUnits[record]);
    }
    return plan;
}

namespace {

// Gives a writer its feed arrays and connects them to the unit that reads the cell.
void connectFeed(Engine& engine, const FeedLink& link) {
    PreparedUnit& writer = engine.units[link.writer];
    PreparedUnit& reader = engine.units[link.reader];
    Feed& feed = reader.feeds[reader.feedCount++];
    feed = Feed{static_cast<uint8_t>(link.field), static_cast<uint8_t>(link.lag), {}, {}};
    for (int set = 0; set < kBufferSets; ++set) {
        engine.feedValues.emplace_back(kBlockFrames + 1, 0.0f);
        writer.feedValues[set] = engine.feedValues.back().data();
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
    forEachFeed(engine, plan.sampleMajorUnits, [&](const FeedLink& link) { connectFeed(engine, link); });
    // Twin Oscillators among the units that run over blocks: the second takes the first's
    // waveform (the schedule keeps the two in one step).
    for (int record = 0; record < kInstrumentCount; ++record) {
        const ChainRange& chain = engine.chains[record];
        for (int i = chain.blockBegin(); i + 1 < chain.end; ++i) {
            PreparedUnit& first = engine.units[i];
            PreparedUnit& second = engine.units[i + 1];
            bool oscillators = first.opcode == kOscillator && second.opcode == kOscillator;
            if (!oscillators || first.twinOf || !sharesWaveform(first, second)) continue;
            for (int set = 0; set < kBufferSets; ++set) {
                engine.waveformValues.emplace_back(kBlockFrames, 0.0);
                first.waveform[set] = engine.waveformValues.back().data();
            }
            second.twinOf = &first;
        }
    }
}
