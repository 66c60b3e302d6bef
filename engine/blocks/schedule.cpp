#include "engine/blocks/schedule.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "engine/blocks/memo_plan.h"
#include "engine/unit_table.h"

namespace {

// Blocks the instruments may run ahead of the global chain: enough to even out the chains,
// whose work changes as their voices start and stop, and to let them sleep for half of it
// at a time (131,072 frames, 25 MB of ring, of which the records with an Out touch 21).
constexpr uint32_t kMixRingBlocks = 64;

// The highest stage a step may take: the parts of one chain then work on blocks at most
// this far apart, so each needs that many sets of block data and one more to write into.
constexpr int kLastStage = kBufferSets - 2;
static_assert(kLastStage >= 1 && uint32_t{kLastStage} < kMixRingBlocks);

// Blocks of the mix ring a step that found it full waits to see freed (Schedule): every
// worker of the instruments then sleeps once in 32 blocks. With 4 of 16, as before, the
// fifteen-thread export switched context 15,000 times for the ring alone.
constexpr uint32_t kMixWakeBlocks = 32;

// The global chain is cut into parts only with at least this many threads for each.
constexpr unsigned kThreadsPerGlobalPart = 4;

// A global chain that gets this many parts or more runs its stereo pair of Delays as two
// steps side by side (three parts: the units before the pair, each Delay, the rest with the
// second Delay).
constexpr int kPartsThatSplitThePair = 3;

// A twin Oscillator only applies its gain to the waveform it takes: it costs what the
// plainest unit does.
constexpr double kTwinCost = 1;

double rangeCost(const WorkCosts& costs, int begin, int end) {
    return std::accumulate(costs.units.begin() + begin, costs.units.begin() + end, 0.0);
}

// What a record's sample-major step costs: the note handling's units, those the note memo
// covers, and an early group beyond them.
double leadCost(const ChainPlan& chain, const ChainFastPaths& fast, const WorkCosts& costs) {
    double early = fast.earlyInMemo ? 0.0 : rangeCost(costs, chain.earlyBegin(), chain.earlyEnd());
    return rangeCost(costs, chain.begin, fast.leadEnd) + early;
}

// One record's work in the order it is done, cut into segments that one worker each runs:
// its sample-major step, its group's noise when it is the group's first record, then its
// block-run units, cut between units.
struct ChainCut {
    bool drawsGroupNoise = false;
    std::vector<int> parts;     // block parts, [parts[k], parts[k + 1]) of Engine::units
    int noiseSegment = 0;       // segment of the noise step
    std::vector<int> partSegment;  // segment of each block part (the sample-major step's is 0)
    int segments = 1;
};

// What a chain's work can be cut into, in order: its notes step, its group's noise where it
// draws it, then its block-run units one by one, but a twin, which stays with the unit
// before it, whose waveform it takes.
struct Piece {
    double cost;
    int unit;  // the first block-run unit of the piece; -1 for the steps before them
};

std::vector<Piece> piecesOf(const RenderPlan& plan, const FastPaths& fast, const WorkCosts& costs, int record,
                            bool drawsGroupNoise) {
    const ChainPlan& chain = plan.chains[record];
    std::vector<Piece> pieces{{leadCost(chain, fast.chains[record], costs), -1}};
    if (drawsGroupNoise) pieces.push_back({costs.noise[record], -1});
    for (int unit = fast.chains[record].leadEnd; unit < chain.end; ++unit) {
        if (chain.runsEarly(unit)) continue;  // in the sample-major step
        bool twin = std::any_of(fast.twins.begin(), fast.twins.end(), [&](const UnitPair& t) { return t.second == unit; });
        if (twin) {
            pieces.back().cost += costs.units[unit];
        } else {
            pieces.push_back({costs.units[unit], unit});
        }
    }
    return pieces;
}

// The segment of each piece: as few segments as keep each at about `target` or below, of
// about equal cost, a segment ending where the cost done passes its share, or just before,
// whichever is nearer. The group's noise, where the chain is cut at all, is a segment of its
// own, and so is what comes before it: every chain of the group waits for it, and beside
// other work on one worker it would hold them all up; the block-run units after it get
// segments enough for their own cost.
std::vector<int> segmentsOf(const std::vector<Piece>& pieces, bool drawsGroupNoise, double target) {
    double total = 0;
    for (const Piece& piece : pieces) total += piece.cost;
    int segments = std::max(1, static_cast<int>(std::ceil(total / target - 1e-9)));
    bool noiseApart = drawsGroupNoise && segments > 1;
    double beforeBlockRun = noiseApart ? pieces[0].cost + pieces[1].cost : 0;
    double blockRun = total - beforeBlockRun;
    if (noiseApart) segments = std::max(segments, 2 + static_cast<int>(std::ceil(blockRun / target - 1e-9)));
    // The cost done by the end of a segment, where it is cut by its share.
    auto shareBy = [&](int segment) {
        if (!noiseApart) return total * (segment + 1) / segments;
        if (segment < 2) return beforeBlockRun;  // the note step and the noise end there
        return beforeBlockRun + blockRun * (segment - 1) / (segments - 2);
    };
    std::vector<int> segmentOf(pieces.size(), 0);
    double done = 0;
    int segment = 0;
    for (size_t p = 0; p < pieces.size(); ++p) {
        bool byShare = segment + 1 < segments && done + pieces[p].cost / 2 > shareBy(segment);
        bool aroundNoise = noiseApart && (p == 1 || p == 2);  // the noise is pieces[1]
        if (p > 0 && (byShare || aroundNoise)) ++segment;
        segmentOf[p] = segment;
        done += pieces[p].cost;
    }
    return segmentOf;
}

// Cuts a record's work into segments of about `target` or below.
ChainCut cutChain(const RenderPlan& plan, const FastPaths& fast, const WorkCosts& costs, int record,
                  bool drawsGroupNoise, double target) {
    std::vector<Piece> pieces = piecesOf(plan, fast, costs, record, drawsGroupNoise);
    std::vector<int> segmentOf = segmentsOf(pieces, drawsGroupNoise, target);
    ChainCut cut;
    cut.drawsGroupNoise = drawsGroupNoise;
    cut.segments = segmentOf.back() + 1;
    if (drawsGroupNoise) cut.noiseSegment = segmentOf[1];
    for (size_t p = drawsGroupNoise ? 2 : 1; p < pieces.size(); ++p) {
        if (cut.parts.empty() || segmentOf[p] != cut.partSegment.back()) {
            cut.parts.push_back(pieces[p].unit);
            cut.partSegment.push_back(segmentOf[p]);
        }
    }
    if (!cut.parts.empty()) cut.parts.push_back(plan.chains[record].end);
    return cut;
}

// The profile's name for each kind of step.
const char* labelOf(StepKind kind) {
    switch (kind) {
        case StepKind::kSampleMajor: return kNotesStepLabel;
        case StepKind::kNoise: return kNoiseStepLabel;
        case StepKind::kBlockPart: return kBlockPartLabel;
        case StepKind::kGlobal: return kGlobalStepLabel;
        case StepKind::kDelayHalf: return kDelayHalfLabel;
        case StepKind::kMixSum: return kMixSumLabel;
    }
    return "";
}

// The noise a group's block-run units draw, in the order the chains draw it.
std::vector<NoiseDraw> noiseDraws(const Engine& engine, const RenderPlan& plan, const FastPaths& fast,
                                  const std::vector<int>& group) {
    std::vector<NoiseDraw> found;
    for (int record : group) {
        for (int unit = fast.chains[record].leadEnd; unit < plan.chains[record].end; ++unit) {
            if (engine.units[unit].drawsSharedNoise) found.push_back({record, unit});
        }
    }
    return found;
}

// The schedule is made in phases, each a function below, in this order: the share (how
// much work each worker should get, and how each chain is cut for it), the steps (in the
// order every block runs them), their links (what each reads of which), the owners' costs,
// the workers, the pairs of parts one worker runs as one, and the stages.
struct Builder {
    const Engine& engine;
    const RenderPlan& plan;
    const FastPaths& fast;
    const WorkCosts& costs;
    unsigned threads;
    Schedule schedule = {};
    std::vector<int> ownerOfStep = {};  // which segment of work each step belongs to
    std::vector<double> ownerCost = {};
    std::vector<int> workerOfStep = {};

    // The share: what each chain is cut into.
    bool globalAlone = false;  // the global chain has workers of its own
    double share = 0;  // the cost a segment of work is cut to, at most
    std::vector<std::vector<NoiseDraw>> draws = {};  // per group
    std::vector<ChainCut> cuts = std::vector<ChainCut>(kInstrumentCount);
    std::vector<int> firstOwner = std::vector<int>(kInstrumentCount);
    ChainCut globalCut = {};
    const UnitPair* splitPair = nullptr;  // the global chain's stereo pair as two steps
    std::vector<int> globalOwners = {};

    // The steps, by what they are.
    std::vector<int> notesSteps = std::vector<int>(kInstrumentCount);
    std::vector<int> noiseSteps = {};                 // per group; -1: none
    std::vector<std::vector<int>> partSteps = std::vector<std::vector<int>>(kInstrumentCount);
    std::vector<int> globalSteps = {};
    std::vector<int> mixOwners = std::vector<int>(kInstrumentCount, -1);  // per mix adder
    std::vector<int> mixSteps = {};  // in record order

    void build() {
        schedule.stepOfUnit.assign(engine.units.size(), -1);
        shareTheWork();
        addSteps();
        linkSteps();
        weighOwners();
        schedule.bufferSets = threads > 1 ? kBufferSets : 1;
        // One worker runs the global chain right after the instruments of each block.
        schedule.mixRingBlocks = threads > 1 ? kMixRingBlocks : 1;
        assignWorkers();
        joinPairedParts();
        stage();
        schedule.mixWakeBlocks =
            std::min(kMixWakeBlocks, schedule.mixRingBlocks - static_cast<uint32_t>(schedule.lastStage));
    }

    // Segments of about an even share of the work, also where a notes step costs more (that
    // step cannot be cut, but the parts of other chains run beside it, and with dispatch at
    // run time a finer cut is what lets idle workers take their part); what cannot be cut
    // sets the floor. The
    // global chain, where it costs at least an even share, runs on workers of its own, in
    // parts of half a share or less: it waits for every instrument and must catch up
    // quickly when the busiest of them falls behind. With three parts or more, its stereo
    // pair (the reverberator) runs as two steps side by side, each on a worker of its own.
    void shareTheWork() {
        const ChainPlan& globalChain = plan.chains[kGlobalVoice];
        for (const std::vector<int>& group : plan.groups) draws.push_back(noiseDraws(engine, plan, fast, group));
        WorkShare even = shareOfWork(engine, plan, fast, threads, costs);
        globalAlone = even.globalAlone;
        share = even.share;
        double globalCost = even.globalCost;
        int owners = 0;
        for (size_t g = 0; g < plan.groups.size(); ++g) {
            for (int record : plan.groups[g]) {
                bool groupNoise = record == plan.groups[g][0] && !draws[g].empty();
                cuts[record] = cutChain(plan, fast, costs, record, groupNoise, share);
            }
        }
        for (int record = 0; record < kInstrumentCount; ++record) {
            firstOwner[record] = owners;
            owners += cuts[record].segments;
        }
        for (int record : fast.mixAdders) mixOwners[record] = owners++;
        int globalParts = 1;
        if (globalAlone) {
            globalParts = static_cast<int>(std::lround(globalCost / (share / 2)));
            globalParts = std::clamp(globalParts, 1, static_cast<int>(threads / kThreadsPerGlobalPart));
        }
        for (const UnitPair& pair : fast.stereoDelays) {
            bool halves = fast.delayHalves && globalParts >= kPartsThatSplitThePair;
            if (halves && pair.first >= globalChain.begin) splitPair = &pair;
        }
        globalCut = cutChain(plan, fast, costs, kGlobalVoice, false, globalCost / globalParts);
        int globalSegments = splitPair ? 3 : globalCut.segments;
        for (int segment = 0; segment < globalSegments; ++segment) globalOwners.push_back(owners++);
    }

    // Every block: each instrument's notes step, each group's noise (where it draws any),
    // each record's block parts (writers before the records they feed), then the global
    // chain, whose last step owns the mix: it writes the frames, and the ring's areas are free
    // once it is done with them.
    void addSteps() {
        for (int record = 0; record < kInstrumentCount; ++record) {
            notesSteps[record] = add(StepKind::kSampleMajor, record, plan.chains[record].begin,
                                     fast.chains[record].leadEnd, firstOwner[record]);
        }
        noiseSteps.assign(plan.groups.size(), -1);
        for (size_t g = 0; g < plan.groups.size(); ++g) {
            int record = plan.groups[g][0];
            if (!cuts[record].drawsGroupNoise) continue;
            noiseSteps[g] = add(StepKind::kNoise, record, 0, 0, firstOwner[record] + cuts[record].noiseSegment);
            schedule.steps[noiseSteps[g]].draws = draws[g];
        }
        for (const std::vector<int>& order : plan.blockOrder) {
            for (int record : order) {
                const ChainCut& cut = cuts[record];
                for (size_t k = 0; k + 1 < cut.parts.size(); ++k) {
                    partSteps[record].push_back(add(StepKind::kBlockPart, record, cut.parts[k], cut.parts[k + 1],
                                                    firstOwner[record] + cut.partSegment[k]));
                }
            }
        }
        for (int record : fast.mixAdders) mixSteps.push_back(add(StepKind::kMixSum, record, 0, 0, mixOwners[record]));
        addGlobalSteps();
        schedule.mixOwner = globalSteps.back();
    }

    // The global chain's parts; its first also runs its sample-major units, if any. With its
    // stereo pair as two steps: the units before the pair; the first unit; the Swaps and the
    // second, whose work that step does; the rest, with the second's owner.
    void addGlobalSteps() {
        const ChainPlan& globalChain = plan.chains[kGlobalVoice];
        if (splitPair) {
            int pairEnd = splitPair->second + 2;
            globalSteps.push_back(add(StepKind::kGlobal, kGlobalVoice, globalChain.begin, splitPair->first, globalOwners[0]));
            globalSteps.push_back(
                add(StepKind::kDelayHalf, kGlobalVoice, splitPair->first, splitPair->first + 1, globalOwners[1]));
            globalSteps.push_back(add(StepKind::kDelayHalf, kGlobalVoice, splitPair->first + 1, pairEnd, globalOwners[2]));
            globalSteps.push_back(add(StepKind::kGlobal, kGlobalVoice, pairEnd, globalChain.end, globalOwners[2]));
            return;
        }
        for (size_t k = 0; k + 1 < globalCut.parts.size(); ++k) {
            int begin = k == 0 ? globalChain.begin : globalCut.parts[k];
            globalSteps.push_back(add(StepKind::kGlobal, kGlobalVoice, begin, globalCut.parts[k + 1],
                                      globalOwners[globalCut.partSegment[k]]));
        }
        if (globalSteps.empty()) {
            globalSteps.push_back(add(StepKind::kGlobal, kGlobalVoice, globalChain.begin, globalChain.end, globalOwners[0]));
        }
    }

    int add(StepKind kind, int record, int unitBegin, int unitEnd, int owner) {
        int index = static_cast<int>(schedule.steps.size());
        Step step{};
        step.kind = kind;
        step.label = labelOf(kind);
        step.record = record;
        step.unitBegin = unitBegin;
        step.unitEnd = unitEnd;
        step.waitsForMixRing = !readsThroughTheMixRing(kind);
        if (kind == StepKind::kSampleMajor) step.costEntry = unitBegin;
        if (kind == StepKind::kNoise) step.costEntry = noiseCostEntry(engine, record);
        if (kind == StepKind::kMixSum) step.costEntry = mixSumCostEntry(engine, record);
        schedule.steps.push_back(step);
        const ChainPlan& chain = plan.chains[record];
        for (int unit = unitBegin; unit < unitEnd; ++unit) {
            if (kind != StepKind::kBlockPart || !chain.runsEarly(unit)) schedule.stepOfUnit[unit] = index;
        }
        if (kind == StepKind::kSampleMajor) {
            for (int unit = chain.earlyBegin(); unit < chain.earlyEnd(); ++unit) schedule.stepOfUnit[unit] = index;
        }
        ownerOfStep.push_back(owner);
        return index;
    }

    // What each step reads of which: a chain's headers and stack rows, the noise drawn for
    // it, the feeds of other units; the global chain's parts of one another, and of every
    // instrument's last work (through the mix ring).
    void linkSteps() {
        int global = globalSteps[0];
        for (size_t k = 0; k < globalSteps.size(); ++k) {
            for (size_t later = k + 1; later < globalSteps.size(); ++later) {
                bool besideEachOther = splitPair && k == 1 && later == 2;  // the pair's halves
                if (!besideEachOther) link(globalSteps[k], globalSteps[later]);  // stack and header
            }
        }
        for (size_t g = 0; g < plan.groups.size(); ++g) {
            for (int record : plan.groups[g]) {
                const std::vector<int>& parts = partSteps[record];
                if (noiseSteps[g] >= 0) link(notesSteps[record], noiseSteps[g]);  // the headers
                for (size_t k = 0; k < parts.size(); ++k) {
                    link(notesSteps[record], parts[k]);  // headers and stack
                    for (size_t later = k + 1; later < parts.size(); ++later) link(parts[k], parts[later]);  // stack
                    link(parts[k], global);
                }
                link(notesSteps[record], global);
            }
            if (noiseSteps[g] < 0) continue;
            for (const NoiseDraw& draw : schedule.steps[noiseSteps[g]].draws) {
                link(noiseSteps[g], schedule.stepOfUnit[draw.unit]);
            }
        }
        linkMixSteps();
        for (const FeedLink& feed : plan.feeds) {
            int source = fast.feedSource(feed.writer);
            link(schedule.stepOfUnit[source], schedule.stepOfUnit[feed.reader]);
            std::vector<int>& writers = schedule.steps[schedule.stepOfUnit[source]].feedWriters;
            if (std::find(writers.begin(), writers.end(), source) == writers.end()) writers.push_back(source);
        }
    }

    // The mix on the way: each instrument's sum step after the steps that write its
    // OutputBlocks and after the sum of the instruments before it; the global chain after
    // the last, and the mix's owner after each (they read the ring's area of the block).
    void linkMixSteps() {
        for (size_t k = 0; k < mixSteps.size(); ++k) {
            const ChainPlan& chain = plan.chains[schedule.steps[mixSteps[k]].record];
            for (int unit = chain.begin; unit < chain.end; ++unit) {
                if (writesOutputBlock(engine.units[unit])) link(schedule.stepOfUnit[unit], mixSteps[k]);
            }
            if (k > 0) link(mixSteps[k - 1], mixSteps[k]);
            link(mixSteps[k], schedule.mixOwner);
        }
        if (!mixSteps.empty()) link(mixSteps.back(), globalSteps[0]);
    }

    // What the producer writes, the consumer reads in the same block. The global chain and
    // the mix sums read the instruments' work only through the mix ring, whose areas the
    // ring's own wait keeps apart.
    void link(int producer, int consumer) {
        if (producer == consumer) return;
        std::vector<int>& inputs = schedule.steps[consumer].inputs;
        if (std::find(inputs.begin(), inputs.end(), producer) != inputs.end()) return;
        inputs.push_back(producer);
        if (!readsThroughTheMixRing(schedule.steps[consumer].kind) ||
            readsThroughTheMixRing(schedule.steps[producer].kind)) {
            schedule.steps[producer].readers.push_back(consumer);
        }
    }

    void weighOwners() {
        ownerCost.assign(static_cast<size_t>(globalOwners.back()) + 1, 0.0);
        for (size_t s = 0; s < schedule.steps.size(); ++s) {
            const Step& step = schedule.steps[s];
            ownerCost[ownerOfStep[s]] += stepCost(step);
        }
    }

    // The costliest owners first, each onto the least loaded worker; the global chain, where
    // it costs at least an even share, onto a worker of its own: it waits for every
    // instrument, and a worker that shared it would wait with it. Each worker runs its steps
    // in the common order.
    void assignWorkers() {
        std::vector<int> order(ownerCost.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return ownerCost[a] > ownerCost[b]; });
        unsigned workers = std::max(1u, std::min<unsigned>(threads, ownerCost.size()));
        std::vector<double> load(workers, 0.0);
        std::vector<int> workerOf(ownerCost.size(), 0);
        auto first = load.begin();
        if (globalAlone) {
            for (int o : globalOwners) workerOf[o] = static_cast<int>(first++ - load.begin());
        }
        for (int o : order) {
            bool global = std::find(globalOwners.begin(), globalOwners.end(), o) != globalOwners.end();
            if (globalAlone && global) continue;
            workerOf[o] = static_cast<int>(std::min_element(first, load.end()) - load.begin());
            load[workerOf[o]] += ownerCost[o];
        }
        schedule.workers.assign(workers, {});
        workerOfStep.resize(schedule.steps.size());
        for (size_t s = 0; s < schedule.steps.size(); ++s) {
            workerOfStep[s] = workerOf[ownerOfStep[s]];
            schedule.workers[workerOfStep[s]].push_back(static_cast<int>(s));
        }
    }

    // The chain pairs of the fast paths whose units lie in block parts of one worker: the
    // later of the two parts runs both, each pair in one loop. It waits for all the earlier
    // one waits for (steps before it in the order), and every step that reads the earlier
    // one's work waits for it too, so two parts are left apart where such a reader comes
    // before the later one.
    void joinPairedParts() {
        for (const UnitPair& pair : fast.chainPairs) {
            int first = schedule.stepOfUnit[pair.first];
            int second = schedule.stepOfUnit[pair.second];
            int earlier = std::min(first, second);
            int later = std::max(first, second);
            UnitPair own = first == later ? pair : UnitPair{pair.second, pair.first};
            if (earlier < 0 || earlier == later || workerOfStep[earlier] != workerOfStep[later]) continue;
            Step& runner = schedule.steps[later];
            const Step& other = schedule.steps[earlier];
            if (!runner.pairs.empty() && runner.partnerRecord == other.record && runner.partnerBegin == other.unitBegin) {
                // Two parts already joined: the pair follows the last one in both chains.
                if (own.first > runner.pairs.back().first && own.second > runner.pairs.back().second) {
                    runner.pairs.push_back(own);
                }
                continue;
            }
            if (!pairable(earlier) || !pairable(later) || !fitsTheShare(earlier, later)) continue;
            std::vector<int> readers;
            for (size_t s = 0; s < schedule.steps.size(); ++s) {
                const std::vector<int>& inputs = schedule.steps[s].inputs;
                if (std::find(inputs.begin(), inputs.end(), earlier) != inputs.end()) readers.push_back(static_cast<int>(s));
            }
            if (std::any_of(readers.begin(), readers.end(), [&](int s) { return s <= later; })) continue;
            joinParts(later, earlier, own, readers);
        }
    }

    // The later step runs the earlier one's part too.
    void joinParts(int later, int earlier, const UnitPair& own, const std::vector<int>& readers) {
        Step& runner = schedule.steps[later];
        Step& partner = schedule.steps[earlier];
        runner.pairs = {own};
        runner.partnerRecord = partner.record;
        runner.partnerBegin = partner.unitBegin;
        runner.partnerEnd = partner.unitEnd;
        partner.runByLaterStep = true;
        for (int input : std::vector<int>(partner.inputs)) link(input, later);
        for (int reader : readers) link(later, reader);
        runner.feedWriters.insert(runner.feedWriters.end(), partner.feedWriters.begin(), partner.feedWriters.end());
        partner.feedWriters.clear();
    }

    double stepCost(const Step& step) const {
        if (step.kind == StepKind::kNoise) return costs.noise[step.record];
        if (step.kind == StepKind::kMixSum) return costs.mixSum[step.record];
        return rangeCost(costs, step.unitBegin, step.unitEnd);
    }

    // Whether two parts joined into one step cost no more than a segment of the share: a
    // step runs its blocks one after another, so a larger one would hold up the whole
    // pipeline for what the pair's loop saves.
    bool fitsTheShare(int earlier, int later) const {
        return stepCost(schedule.steps[earlier]) + stepCost(schedule.steps[later]) <= share;
    }

    // A block part that is joined with no other yet.
    bool pairable(int index) const {
        const Step& step = schedule.steps[index];
        return step.kind == StepKind::kBlockPart && step.pairs.empty() && !step.runByLaterStep;
    }

    // A step runs a stage after the latest of its inputs that another worker runs, and no
    // earlier than any input: so every wait is for a step of an earlier turn, or of the same
    // turn and earlier in the common order, and the workers cannot wait on one another in a
    // circle.
    void stage() {
        for (size_t s = 0; s < schedule.steps.size(); ++s) {
            Step& step = schedule.steps[s];
            for (int input : step.inputs) {
                int handedOver = workerOfStep[input] != workerOfStep[s] ? 1 : 0;
                step.stage = std::max(step.stage, schedule.steps[input].stage + handedOver);
            }
            step.stage = std::min(step.stage, kLastStage);
            schedule.lastStage = std::max(schedule.lastStage, step.stage);
        }
    }
};

}  // namespace

WorkShare shareOfWork(const Engine& engine, const RenderPlan& plan, const FastPaths& fast, unsigned threads,
                      const WorkCosts& costs) {
    const ChainPlan& globalChain = plan.chains[kGlobalVoice];
    WorkShare even;
    even.globalCost = rangeCost(costs, globalChain.begin, globalChain.end);
    double total = std::accumulate(costs.units.begin(), costs.units.end(), 0.0);
    for (int record : fast.mixAdders) total += costs.mixSum[record];
    for (const std::vector<int>& group : plan.groups) {
        if (!noiseDraws(engine, plan, fast, group).empty()) total += costs.noise[group[0]];
    }
    even.globalAlone = threads > 2 && even.globalCost * threads >= total;
    unsigned shared = even.globalAlone ? threads - 1 : threads;
    double target = (even.globalAlone ? total - even.globalCost : total) / shared;
    target = std::max(target, even.globalAlone ? 0.0 : even.globalCost);
    even.share = threads > 1 ? target : total + 1;
    return even;
}

int notesStageCut(const Engine& engine, const RenderPlan& plan, const FastPaths& fast, int record, double share) {
    const ChainPlan& chain = plan.chains[record];
    const ChainFastPaths& full = fast.chains[record];
    WorkCosts costs = guessedCosts(engine, fast);
    auto costWith = [&](int memoUnits) {
        ChainFastPaths cut = full;
        cut.setMemoUnits(chain, memoUnits);
        return leadCost(chain, cut, costs);
    };
    // Between twins the second would compute its waveform again.
    auto splitsTwins = [&](int memoUnits) {
        return std::any_of(fast.twins.begin(), fast.twins.end(),
                           [&](const UnitPair& twin) { return twin.second == chain.begin + memoUnits; });
    };
    if (full.memoUnits == 0 || costWith(full.memoUnits) <= share) return full.memoUnits;
    for (int units = full.memoUnits - 1; units > 0; --units) {
        if (costWith(units) <= share && !splitsTwins(units) && memoPrefixCanEndAt(engine, plan, record, units)) {
            return units;
        }
    }
    return full.memoUnits;
}

WorkCosts guessedCosts(const Engine& engine, const FastPaths& fast) {
    WorkCosts costs;
    for (const PreparedUnit& unit : engine.units) costs.units.push_back(guessedCost(unit));
    for (const UnitPair& twin : fast.twins) costs.units[twin.second] = kTwinCost;
    for (int record = 0; record < kVoiceCount; ++record) costs.noise[record] = costs.mixSum[record] = 1;
    return costs;
}

Schedule makeSchedule(const Engine& engine, const RenderPlan& plan, const FastPaths& fast, unsigned threads,
                      const WorkCosts& costs) {
    // Costs that say nothing (none measured yet, or a clock that did not move) fall back to
    // the guess.
    double total = std::accumulate(costs.units.begin(), costs.units.end(), 0.0);
    bool usable = costs.units.size() == engine.units.size() && total > 0 && std::isfinite(total);
    if (!usable) return makeSchedule(engine, plan, fast, threads);
    Builder builder{engine, plan, fast, costs, std::max(1u, threads)};
    builder.build();
    return builder.schedule;
}

Schedule makeSchedule(const Engine& engine, const RenderPlan& plan, const FastPaths& fast, unsigned threads) {
    return makeSchedule(engine, plan, fast, threads, guessedCosts(engine, fast));
}

WorkCosts workCostsOf(const Engine& engine, const std::vector<double>& entries) {
    WorkCosts costs;
    costs.units.assign(entries.begin(), entries.begin() + static_cast<long>(engine.units.size()));
    for (int record = 0; record < kVoiceCount; ++record) {
        costs.noise[record] = entries[noiseCostEntry(engine, record)];
        costs.mixSum[record] = entries[mixSumCostEntry(engine, record)];
    }
    return costs;
}
