// The schedule of the block render, checked as data for the properties that make the render
// correct, without running it: for the tune and the tied test song, at thread counts below,
// at and above the number of chains, with the guessed costs and with costs as a render may
// measure them.
#include "engine/blocks/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "tests/support/planned.h"
#include "tests/support/tied_song.h"
#include "units/oscillator.h"

namespace {

struct Scheduled : Planned {
    Schedule schedule;
};

Scheduled scheduled(const SongData& song, unsigned threads, RenderOptions options = {}) {
    if (options.threads == 0) options.threads = threads;  // the fast paths a render on them takes
    Scheduled s{planned(song, options), {}};
    s.schedule = makeSchedule(*s.engine, s.plan, s.fast, threads);
    return s;
}


bool contains(const std::vector<int>& list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Runs the workers' lists as the runner does, each worker turn after turn, each step on the
// block its stage gives, a step only once its three waits are met: the mix ring's area free
// (taken as the longer wait of a step that found the ring full), this block's inputs done,
// the readers done with the buffer set. False when no worker can go on before all are
// through.
bool runsToTheEnd(const Schedule& schedule, uint32_t blocks) {
    const int global = schedule.mixOwner;
    const uint32_t sets = static_cast<uint32_t>(schedule.bufferSets);
    const uint32_t turns = blocks + static_cast<uint32_t>(schedule.lastStage);
    std::vector<uint32_t> done(schedule.steps.size(), 0);
    struct Position {
        uint32_t turn = 0;
        size_t next = 0;
    };
    std::vector<Position> at(schedule.workers.size());
    auto mayRun = [&](int s, uint32_t block) {
        const Step& step = schedule.steps[s];
        if (step.waitsForMixRing && block >= schedule.mixRingBlocks &&
            done[global] < block - schedule.mixRingBlocks + schedule.mixWakeBlocks) {
            return false;
        }
        for (int input : step.inputs) {
            if (done[input] < block + 1) return false;
        }
        for (int reader : step.readers) {
            if (block >= sets && done[reader] < block - sets + 1) return false;
        }
        return true;
    };
    for (bool moved = true; moved;) {
        moved = false;
        for (size_t w = 0; w < at.size(); ++w) {
            const std::vector<int>& mine = schedule.workers[w];
            while (at[w].turn < turns && !mine.empty()) {
                int s = mine[at[w].next];
                uint32_t stage = static_cast<uint32_t>(schedule.steps[s].stage);
                bool due = at[w].turn >= stage && at[w].turn - stage < blocks;
                if (due && !mayRun(s, at[w].turn - stage)) break;
                if (due) done[s] = at[w].turn - stage + 1;
                moved = true;
                if (++at[w].next == mine.size()) {
                    at[w].next = 0;
                    ++at[w].turn;
                }
            }
        }
    }
    return std::all_of(done.begin(), done.end(), [&](uint32_t d) { return d == blocks; });
}

void expectSoundSchedule(const Scheduled& s, unsigned threads) {
    const Engine& engine = *s.engine;
    const RenderPlan& plan = s.plan;
    const Schedule& schedule = s.schedule;
    const std::vector<Step>& steps = schedule.steps;
    ASSERT_FALSE(steps.empty());
    // The mix's owner writes the frames: the global chain's last step, after every other
    // that reads or writes the mix.
    ASSERT_GE(schedule.mixOwner, 0);
    EXPECT_EQ(steps[schedule.mixOwner].kind, StepKind::kGlobal);
    EXPECT_EQ(steps[schedule.mixOwner].unitEnd, plan.chains[kGlobalVoice].end);
    for (size_t st = 0; st < steps.size(); ++st) {
        bool readsTheMix = !steps[st].waitsForMixRing && static_cast<int>(st) != schedule.mixOwner;
        EXPECT_TRUE(!readsTheMix || contains(steps[schedule.mixOwner].inputs, static_cast<int>(st)))
            << "step " << st << " may still read the mix when its owner is done";
    }

    // Every unit in exactly one step, and the unit table says which. A chain's early units
    // run in its sample-major step.
    std::vector<int> owner(engine.units.size(), -1);
    auto own = [&](int unit, size_t s) {
        EXPECT_EQ(owner[unit], -1) << "unit " << unit << " in two steps";
        owner[unit] = static_cast<int>(s);
    };
    for (size_t s = 0; s < steps.size(); ++s) {
        const ChainPlan& chain = plan.chains[steps[s].record];
        for (int unit = steps[s].unitBegin; unit < steps[s].unitEnd; ++unit) {
            if (!chain.runsEarly(unit)) own(unit, s);
        }
        if (steps[s].kind != StepKind::kSampleMajor) continue;
        for (int unit = chain.earlyBegin(); unit < chain.earlyEnd(); ++unit) own(unit, s);
    }
    EXPECT_EQ(owner, schedule.stepOfUnit);
    EXPECT_FALSE(contains(owner, -1)) << "a unit in no step";

    // Cuts only where the plan allows: the sample-major units as planned, with the units the
    // note memo replays, block parts within one record's other units.
    for (const Step& step : steps) {
        const ChainPlan& chain = s.plan.chains[step.record];
        const ChainFastPaths& fast = s.fast.chains[step.record];
        switch (step.kind) {
            case StepKind::kSampleMajor:
                EXPECT_EQ(step.unitBegin, chain.begin);
                EXPECT_EQ(step.unitEnd, chain.begin + std::max(chain.sampleMajorUnits, fast.memoUnits));
                break;
            case StepKind::kBlockPart:
                EXPECT_GE(step.unitBegin, fast.leadEnd);
                EXPECT_LE(step.unitEnd, chain.end);
                EXPECT_LT(step.unitBegin, step.unitEnd);
                break;
            case StepKind::kGlobal: EXPECT_EQ(step.record, kGlobalVoice); break;
            case StepKind::kDelayHalf: {
                EXPECT_EQ(step.record, kGlobalVoice);
                const std::vector<UnitPair>& pairs = s.fast.stereoDelays;
                auto pair = std::find_if(pairs.begin(), pairs.end(), [&](const UnitPair& p) {
                    return p.first == step.unitBegin || p.first + 1 == step.unitBegin;
                });
                EXPECT_NE(pair, pairs.end()) << "a Delay half of no stereo pair";
                break;
            }
            case StepKind::kNoise: EXPECT_EQ(step.unitBegin, step.unitEnd); break;
            case StepKind::kMixSum:
                EXPECT_EQ(step.unitBegin, step.unitEnd);
                EXPECT_TRUE(contains(s.fast.mixAdders, step.record)) << "a mix sum of an instrument not added";
                break;
        }
    }

    // Inputs earlier in the per-block order; whoever reads a step's block data is among its
    // readers, so it does not overwrite a set still being read.
    for (size_t s = 0; s < steps.size(); ++s) {
        for (int input : steps[s].inputs) {
            EXPECT_LT(input, static_cast<int>(s)) << "step " << s << " reads a later step";
            if (!readsThroughTheMixRing(steps[s].kind) || readsThroughTheMixRing(steps[input].kind)) {
                EXPECT_TRUE(contains(steps[input].readers, static_cast<int>(s)))
                    << input << " -> " << s;
            }
        }
    }
    // The mix on the way: the sums in record order, each after its instrument's OutputBlocks
    // and the sum before it, the global chain after the last, the mix's owner after each.
    int previousSum = -1;
    for (size_t k = 0; k < steps.size(); ++k) {
        if (steps[k].kind != StepKind::kMixSum) continue;
        const ChainPlan& chain = s.plan.chains[steps[k].record];
        for (int unit = chain.begin; unit < chain.end; ++unit) {
            if (writesOutputBlock(engine.units[unit])) {
                EXPECT_TRUE(contains(steps[k].inputs, schedule.stepOfUnit[unit]));
            }
        }
        if (previousSum >= 0) {
            EXPECT_LT(steps[previousSum].record, steps[k].record) << "the mix summed out of record order";
            EXPECT_TRUE(contains(steps[k].inputs, previousSum)) << "a mix sum before the one it adds to";
        }
        EXPECT_TRUE(contains(steps[schedule.mixOwner].inputs, static_cast<int>(k)));
        previousSum = static_cast<int>(k);
    }
    EXPECT_EQ(previousSum >= 0, !s.fast.mixAdders.empty());
    auto firstGlobal = std::find_if(steps.begin(), steps.end(), [](const Step& step) { return ofGlobalChain(step.kind); });
    if (previousSum >= 0 && firstGlobal != steps.end()) {
        EXPECT_TRUE(contains(firstGlobal->inputs, previousSum)) << "the global chain before the last mix sum";
    }

    // Every feed and every noise draw waits for its writer, and a feed read one sample late
    // carries over from block to block.
    for (const FeedLink& feed : s.plan.feeds) {
        int writer = s.fast.feedSource(feed.writer);
        int reader = feed.reader;
        int from = schedule.stepOfUnit[writer];
        int to = schedule.stepOfUnit[reader];
        EXPECT_TRUE(from == to || contains(steps[to].inputs, from))
            << "feed " << writer << " -> " << reader;
        EXPECT_TRUE(contains(steps[from].feedWriters, writer));
    }
    for (size_t s = 0; s < steps.size(); ++s) {
        for (const NoiseDraw& draw : steps[s].draws) {
            EXPECT_TRUE(
                contains(steps[schedule.stepOfUnit[draw.unit]].inputs, static_cast<int>(s)));
        }
    }
    // No step runs at an earlier stage than what it reads, and a writer and its readers are
    // fewer stages apart than there are buffer sets: the writer needs a set of its own while
    // they read theirs. The mix ring holds the blocks of every stage, and what a step that
    // found it full waits for is never its own worker's later work.
    EXPECT_EQ(schedule.bufferSets, threads > 1 ? kBufferSets : 1);
    for (size_t s = 0; s < steps.size(); ++s) {
        EXPECT_GE(steps[s].stage, 0);
        EXPECT_LE(steps[s].stage, schedule.lastStage);
        for (int input : steps[s].inputs) EXPECT_GE(steps[s].stage, steps[input].stage);
        for (int reader : steps[s].readers) {
            EXPECT_LT(steps[reader].stage - steps[s].stage, schedule.bufferSets)
                << "step " << s << " would write a set that step " << reader << " reads";
        }
    }
    EXPECT_GE(schedule.mixWakeBlocks, 1u);
    EXPECT_LE(schedule.mixWakeBlocks + schedule.lastStage, schedule.mixRingBlocks);

    // Each step on exactly one worker, each worker's steps in the common order, and no more
    // workers than threads.
    EXPECT_LE(schedule.workers.size(), std::max(1u, threads));
    std::vector<int> runs(steps.size(), 0);
    for (const std::vector<int>& mine : schedule.workers) {
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        for (int step : mine) ++runs[step];
    }
    EXPECT_EQ(runs, std::vector<int>(steps.size(), 1));
    // Past the mix ring and all buffer sets more than once.
    EXPECT_TRUE(runsToTheEnd(schedule, 3 * schedule.mixRingBlocks + 3)) << "the workers deadlock";
}

// Costs as a render may measure them: the guess (pattern 0, what a render starts from), every
// unit alike, one chain's block-run units the costliest by far, the global chain the
// costliest, a few units free.
WorkCosts costsOf(const Engine& engine, const RenderPlan& plan, const FastPaths& fast, int pattern) {
    WorkCosts costs = guessedCosts(engine, fast);
    for (size_t i = 0; i < engine.units.size(); ++i) {
        const int record = static_cast<int>(
            std::upper_bound(std::begin(engine.chains), std::end(engine.chains), static_cast<int>(i),
                             [](int unit, const ChainRange& chain) { return unit < chain.begin; }) -
            std::begin(engine.chains) - 1);
        switch (pattern) {
            case 0: break;
            case 1: costs.units[i] = 1; break;
            case 2: costs.units[i] *= record == 5 && static_cast<int>(i) >= plan.chains[5].blockBegin() ? 40 : 1; break;
            case 3: costs.units[i] *= record == kGlobalVoice ? 30 : 1; break;
            case 4: costs.units[i] *= i % 3 == 0 ? 0 : 1; break;
        }
    }
    return costs;
}

class ScheduleOf : public testing::TestWithParam<unsigned> {};

// The tune and the tied song, with the guessed costs and with measured ones, with the mix
// summed by the global chain and on the way.
TEST_P(ScheduleOf, isSoundForEveryCost) {
    for (int pattern = 0; pattern < 5; ++pattern) {
        for (bool tied : {false, true}) {
            for (bool mixOnTheWay : {false, true}) {
                TestSong song = tiedSong();
                RenderOptions options;
                options.fastPaths.mixOnTheWay = mixOnTheWay;
                Scheduled s = scheduled(tied ? song.data() : pelloquinSong(), GetParam(), options);
                ASSERT_FALSE(s.plan.lockstep);
                s.schedule =
                    makeSchedule(*s.engine, s.plan, s.fast, GetParam(), costsOf(*s.engine, s.plan, s.fast, pattern));
                SCOPED_TRACE(std::string(tied ? "tied song" : "the tune") + ", costs " + std::to_string(pattern) +
                             (mixOnTheWay ? ", the mix on the way" : ""));
                expectSoundSchedule(s, GetParam());
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, ScheduleOf, testing::Values(1u, 2u, 3u, 8u, 12u, 15u, 16u, 24u),
                         [](const auto& info) { return std::to_string(info.param) + "threads"; });

// What the costs say decides the cuts: a chain that does most of the work is cut into as many
// parts as it takes (more than two), each on a worker of its own, and no worker is given much
// more than an even share, unless a single step that cannot be cut needs it.
TEST(ScheduleBalance, followsTheCosts) {
    Scheduled s = scheduled(pelloquinSong(), 8);
    const Engine& engine = *s.engine;
    WorkCosts costs = costsOf(engine, s.plan, s.fast, 2);
    Schedule schedule = makeSchedule(engine, s.plan, s.fast, 8, costs);
    std::vector<int> workersOfChain5;
    for (size_t w = 0; w < schedule.workers.size(); ++w) {
        for (int step : schedule.workers[w]) {
            if (schedule.steps[step].kind == StepKind::kBlockPart && schedule.steps[step].record == 5) {
                workersOfChain5.push_back(static_cast<int>(w));
            }
        }
    }
    std::sort(workersOfChain5.begin(), workersOfChain5.end());
    EXPECT_GT(workersOfChain5.size(), 2u);
    EXPECT_EQ(std::adjacent_find(workersOfChain5.begin(), workersOfChain5.end()), workersOfChain5.end())
        << "two parts of the chain on one worker";

    auto stepCost = [&](const Step& step) {
        if (step.kind == StepKind::kNoise) return costs.noise[step.record];
        double cost = 0;
        for (int unit = step.unitBegin; unit < step.unitEnd; ++unit) cost += costs.units[unit];
        return cost;
    };
    double total = 0;
    double largestUnit = 0;
    for (const Step& step : schedule.steps) total += stepCost(step);
    for (size_t i = 0; i < engine.units.size(); ++i) largestUnit = std::max(largestUnit, costs.units[i]);
    for (const std::vector<int>& mine : schedule.workers) {
        double load = 0;
        for (int step : mine) load += stepCost(schedule.steps[step]);
        EXPECT_LE(load, total / 8 + 2 * largestUnit);
    }
}

// The global chain waits for every instrument: where it costs an even share or more, no
// instrument step shares its workers, and it is cut into parts that can catch up.
TEST(ScheduleBalance, givesTheGlobalChainWorkersOfItsOwn) {
    Scheduled s = scheduled(pelloquinSong(), 15);
    Schedule schedule = makeSchedule(*s.engine, s.plan, s.fast, 15, costsOf(*s.engine, s.plan, s.fast, 3));
    int globalParts = 0;
    for (const std::vector<int>& mine : schedule.workers) {
        bool global = std::any_of(mine.begin(), mine.end(), [&](int step) {
            return ofGlobalChain(schedule.steps[step].kind);
        });
        globalParts += global ? 1 : 0;
        if (global) {
            EXPECT_TRUE(std::all_of(mine.begin(), mine.end(), [&](int step) {
                return ofGlobalChain(schedule.steps[step].kind);
            })) << "an instrument step beside the global chain";
        }
    }
    EXPECT_GT(globalParts, 1);
    // With three parts, the reverberator's two Delays side by side: each on a worker of its
    // own, neither waiting for the other, and the rest of the chain after both.
    std::vector<int> halves;
    for (size_t step = 0; step < schedule.steps.size(); ++step) {
        if (schedule.steps[step].kind == StepKind::kDelayHalf) halves.push_back(static_cast<int>(step));
    }
    ASSERT_EQ(halves.size(), 2u);
    EXPECT_FALSE(contains(schedule.steps[halves[1]].inputs, halves[0]));
    for (int half : halves) EXPECT_TRUE(contains(schedule.steps[schedule.mixOwner].inputs, half));
    auto workerOf = [&](int step) {
        for (size_t w = 0; w < schedule.workers.size(); ++w) {
            if (contains(schedule.workers[w], step)) return static_cast<int>(w);
        }
        return -1;
    };
    EXPECT_NE(workerOf(halves[0]), workerOf(halves[1]));
}

// Every chain of the noise's group waits for the noise step: where its chain is cut at all,
// the step is a segment of its own, not beside that chain's block parts, with costs as a
// render measures them on many cores (the noise about as costly as the chain's block part).
TEST(ScheduleBalance, givesTheNoiseASegmentOfItsOwn) {
    for (unsigned threads : {8u, 15u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        Scheduled s = scheduled(pelloquinSong(), threads);
        const Schedule guessed = s.schedule;
        auto noise = std::find_if(guessed.steps.begin(), guessed.steps.end(),
                                  [](const Step& step) { return step.kind == StepKind::kNoise; });
        ASSERT_NE(noise, guessed.steps.end());
        const ChainPlan& chain = s.plan.chains[noise->record];
        WorkCosts costs = guessedCosts(*s.engine, s.fast);
        costs.noise[noise->record] = std::accumulate(costs.units.begin() + s.fast.chains[noise->record].leadEnd,
                                                     costs.units.begin() + chain.end, 0.0);
        Schedule schedule = makeSchedule(*s.engine, s.plan, s.fast, threads, costs);
        for (const std::vector<int>& mine : schedule.workers) {
            bool drawsNoise = std::any_of(mine.begin(), mine.end(), [&](int step) {
                return schedule.steps[step].kind == StepKind::kNoise;
            });
            bool runsItsChain = std::any_of(mine.begin(), mine.end(), [&](int step) {
                return schedule.steps[step].kind == StepKind::kBlockPart &&
                       schedule.steps[step].record == noise->record;
            });
            EXPECT_FALSE(drawsNoise && runsItsChain) << "the noise beside its chain's block part";
        }
    }
}

// The simulation above must see a deadlock when there is one: a single worker whose list runs
// the global chain before the steps whose block it reads.
TEST(ScheduleCheck, seesAWorkerListThatDeadlocks) {
    Scheduled s = scheduled(pelloquinSong(), 2);
    Schedule broken = s.schedule;
    std::vector<int> all;
    for (const std::vector<int>& mine : broken.workers) {
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    std::rotate(all.begin(), all.end() - 1, all.end());  // the global chain first
    broken.workers = {all};
    for (Step& step : broken.steps) step.stage = 0;
    EXPECT_FALSE(runsToTheEnd(broken, 2));
    EXPECT_TRUE(runsToTheEnd(s.schedule, 2));
}

// Costs that say nothing (a clock that did not move, a time that overflowed or is not a
// number, a measure of another song) give the schedule of the guessed costs, and a sound one.
TEST(ScheduleBalance, fallsBackToTheGuessWhereTheCostsSayNothing) {
    const unsigned threads = 8;
    Scheduled s = scheduled(pelloquinSong(), threads);
    const Engine& engine = *s.engine;
    const Schedule guess = s.schedule;
    struct Case {
        const char* what;
        std::vector<double> units;
    };
    const size_t count = engine.units.size();
    std::vector<double> oneNotANumber(count, 1.0);
    oneNotANumber[count / 2] = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> oneInfinite(count, 1.0);
    oneInfinite[0] = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {{"every cost 0", std::vector<double>(count, 0.0)},
                                     {"a cost that is not a number", oneNotANumber},
                                     {"an infinite cost", oneInfinite},
                                     {"a cost missing", std::vector<double>(count - 1, 1.0)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WorkCosts costs = guessedCosts(engine, s.fast);
        costs.units = c.units;
        s.schedule = makeSchedule(engine, s.plan, s.fast, threads, costs);
        EXPECT_EQ(s.schedule.workers, guess.workers);
        ASSERT_EQ(s.schedule.steps.size(), guess.steps.size());
        for (size_t k = 0; k < guess.steps.size(); ++k) {
            const Step& got = s.schedule.steps[k];
            const Step& guessed = guess.steps[k];
            EXPECT_TRUE(got.kind == guessed.kind && got.record == guessed.record &&
                        got.unitBegin == guessed.unitBegin && got.unitEnd == guessed.unitEnd)
                << "step " << k;
        }
        expectSoundSchedule(s, threads);
    }
}

}  // namespace
