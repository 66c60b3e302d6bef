#include "engine/schedule.h"

#include <algorithm>
#include <numeric>

#include "engine/chain.h"
#include "units/units.h"

namespace {

// Blocks the instruments may run ahead of the global chain: enough to even out the chains,
// whose work changes as their voices start and stop (32,768 frames), at 6 MB for the ring.
constexpr uint32_t kMixRingBlocks = 16;

// A rough cost per unit, to spread the work evenly over the threads.
int unitCost(const PreparedUnit& unit) {
    if (unit.opcode == kOscillator) return unit.twinOf ? 1 : 4;
    return unit.opcode == kDelay ? 2 * unit.lineCount : 1;
}

int rangeCost(const Engine& engine, int begin, int end) {
    int cost = 0;
    for (int i = begin; i < end; ++i) cost += unitCost(engine.units[i]);
    return cost;
}

// Where each instrument's block-run units are cut: [leadEnd, end) in one part, or, when
// there are more threads than chains, the costliest in two halves of about equal cost.
std::vector<std::vector<int>> cutBlockParts(const Engine& engine, unsigned threads) {
    std::vector<std::vector<int>> cuts(kInstrumentCount);
    std::vector<int> byCost(kInstrumentCount);
    std::iota(byCost.begin(), byCost.end(), 0);
    for (int record = 0; record < kInstrumentCount; ++record) {
        cuts[record] = {engine.chains[record].leadEnd(), engine.chains[record].end};
    }
    auto partCost = [&](int record) { return rangeCost(engine, cuts[record][0], cuts[record][1]); };
    std::stable_sort(byCost.begin(), byCost.end(),
                     [&](int a, int b) { return partCost(a) > partCost(b); });
    int spare = static_cast<int>(threads) - (kInstrumentCount + 1);
    for (int record : byCost) {
        if (spare-- <= 0) break;
        int begin = cuts[record][0];
        int end = cuts[record][1];
        int half = rangeCost(engine, begin, end) / 2;
        int cut = begin;
        for (int cost = 0; cut < end && cost + unitCost(engine.units[cut]) <= half; ++cut) {
            cost += unitCost(engine.units[cut]);
        }
        if (cut < end && engine.units[cut].twinOf) ++cut;  // a twin runs in its first's step
        if (cut > begin && cut < end) cuts[record] = {begin, cut, end};
    }
    return cuts;
}

struct Builder {
    const Engine& engine;
    const RenderPlan& plan;
    Schedule schedule;

    int add(StepKind kind, int record, int unitBegin, int unitEnd) {
        int index = static_cast<int>(schedule.steps.size());
        schedule.steps.push_back(Step{kind, record, unitBegin, unitEnd, {}, {}, {}, {}});
        const ChainRange& chain = engine.chains[record];
        for (int unit = unitBegin; unit < unitEnd; ++unit) {
            if (kind != StepKind::kBlockPart || !chain.runsEarly(unit)) schedule.stepOfUnit[unit] = index;
        }
        if (kind == StepKind::kSampleMajor) {
            for (int unit = chain.earlyBegin; unit < chain.earlyEnd; ++unit) schedule.stepOfUnit[unit] = index;
        }
        return index;
    }

    // What the producer writes, the consumer reads in the same block. The global chain reads
    // only the mix ring, whose areas the ring's own wait keeps apart.
    void link(int producer, int consumer) {
        if (producer == consumer) return;
        std::vector<int>& inputs = schedule.steps[consumer].inputs;
        if (std::find(inputs.begin(), inputs.end(), producer) != inputs.end()) return;
        inputs.push_back(producer);
        if (schedule.steps[consumer].kind != StepKind::kGlobal) {
            schedule.steps[producer].readers.push_back(consumer);
        }
    }

    // Every block: each instrument's sample-major step, each group's noise, each record's
    // block parts (writers before the records they feed), then the global chain.
    void build(const std::vector<std::vector<int>>& cuts) {
        schedule.stepOfUnit.assign(engine.units.size(), -1);
        std::vector<int> sampleMajor(kInstrumentCount);
        for (int record = 0; record < kInstrumentCount; ++record) {
            const ChainRange& chain = engine.chains[record];
            sampleMajor[record] =
                add(StepKind::kSampleMajor, record, chain.begin, chain.leadEnd());
        }
        std::vector<int> noise;
        for (const std::vector<int>& group : plan.groups) {
            noise.push_back(add(StepKind::kNoise, group[0], 0, 0));
            for (int record : group) {
                const ChainRange& chain = engine.chains[record];
                for (int unit = chain.leadEnd(); unit < chain.end; ++unit) {
                    if (engine.units[unit].noise[0]) {
                        schedule.steps[noise.back()].draws.push_back({record, unit});
                    }
                }
            }
        }
        std::vector<std::vector<int>> parts(kInstrumentCount);
        for (const std::vector<int>& order : plan.blockOrder) {
            for (int record : order) {
                for (size_t k = 0; k + 1 < cuts[record].size(); ++k) {
                    if (cuts[record][k] == cuts[record][k + 1]) continue;  // no block-run units
                    parts[record].push_back(
                        add(StepKind::kBlockPart, record, cuts[record][k], cuts[record][k + 1]));
                }
            }
        }
        const ChainRange& globalChain = engine.chains[kGlobalVoice];
        int global = add(StepKind::kGlobal, kGlobalVoice, globalChain.begin, globalChain.end);

        for (size_t group = 0; group < plan.groups.size(); ++group) {
            for (int record : plan.groups[group]) {
                link(sampleMajor[record], noise[group]);  // the headers
                for (size_t k = 0; k < parts[record].size(); ++k) {
                    link(sampleMajor[record], parts[record][k]);  // headers and stack
                    for (size_t later = k + 1; later < parts[record].size(); ++later) {
                        link(parts[record][k], parts[record][later]);  // stack
                    }
                    link(parts[record][k], global);
                }
                link(sampleMajor[record], global);
            }
            for (const NoiseDraw& draw : schedule.steps[noise[group]].draws) {
                link(noise[group], schedule.stepOfUnit[draw.unit]);
            }
        }
        for (auto [writer, reader] : plan.unitFeeds) {
            link(schedule.stepOfUnit[writer], schedule.stepOfUnit[reader]);
            schedule.steps[schedule.stepOfUnit[writer]].feedWriters.push_back(writer);
        }
        bool cut = std::any_of(cuts.begin(), cuts.end(),
                               [](const std::vector<int>& c) { return c.size() > 2; });
        schedule.bufferSets = cut ? kBufferSets : 1;
        schedule.mixRingBlocks = kMixRingBlocks;
    }

    // Each record's sample-major step, its group's noise and its first block part go to one
    // owner; further block parts and the global chain are owners of their own. The costliest
    // owners first onto the least loaded worker, the global chain last: it waits for
    // everyone anyway. Each worker runs its steps in the common order.
    void assign(unsigned threads) {
        struct Owner {
            int cost = 0;
            bool global = false;
        };
        std::vector<Owner> owners;
        std::vector<int> ownerOfStep(schedule.steps.size());
        std::vector<int> ownerOfRecord(kVoiceCount, -1);
        for (size_t s = 0; s < schedule.steps.size(); ++s) {
            const Step& step = schedule.steps[s];
            bool ownOwner = step.kind == StepKind::kGlobal ||
                            (step.kind == StepKind::kBlockPart &&
                             step.unitBegin != engine.chains[step.record].leadEnd());
            if (ownOwner) {
                ownerOfStep[s] = static_cast<int>(owners.size());
                owners.push_back({0, step.kind == StepKind::kGlobal});
            } else {
                if (ownerOfRecord[step.record] < 0) {
                    ownerOfRecord[step.record] = static_cast<int>(owners.size());
                    owners.push_back({});
                }
                ownerOfStep[s] = ownerOfRecord[step.record];
            }
            owners[ownerOfStep[s]].cost += rangeCost(engine, step.unitBegin, step.unitEnd);
        }
        std::vector<int> order(owners.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return owners[a].global != owners[b].global ? owners[b].global
                                                        : owners[a].cost > owners[b].cost;
        });
        unsigned workers = std::max(1u, std::min<unsigned>(threads, owners.size()));
        std::vector<int> load(workers, 0);
        std::vector<int> workerOf(owners.size(), 0);
        for (int o : order) {
            workerOf[o] =
                static_cast<int>(std::min_element(load.begin(), load.end()) - load.begin());
            load[workerOf[o]] += owners[o].cost;
        }
        schedule.workers.assign(workers, {});
        for (size_t s = 0; s < schedule.steps.size(); ++s) {
            schedule.workers[workerOf[ownerOfStep[s]]].push_back(static_cast<int>(s));
        }
    }
};

}  // namespace

Schedule makeSchedule(const Engine& engine, const RenderPlan& plan, unsigned threads) {
    Builder builder{engine, plan, {}};
    builder.build(cutBlockParts(engine, threads));
    builder.assign(threads);
    return builder.schedule;
}
