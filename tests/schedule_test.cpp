// The schedule of the block render, checked as data for the properties that make the render
// correct, without running it: for the tune and the tied test song, at thread counts below,
// at and above the number of chains.
#include "engine/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/tied_song.h"

namespace {

struct Scheduled {
    std::unique_ptr<Engine> engine;
    RenderPlan plan;
    Schedule schedule;
};

Scheduled scheduled(const SongData& song, unsigned threads) {
    Scheduled s{makeEngine(song), {}, {}};
    s.plan = planRender(*s.engine);
    prepareBlocks(*s.engine, s.plan);
    s.schedule = makeSchedule(*s.engine, s.plan, threads);
    return s;
}

bool contains(const std::vector<int>& list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Runs the workers' lists as the runner does, each worker block after block, a step only once
// its three waits are met: the mix ring's area free, this block's inputs done, the readers
// done with the buffer set. False when no worker can go on before all are through.
bool runsToTheEnd(const Schedule& schedule, uint32_t blocks) {
    const int global = static_cast<int>(schedule.steps.size()) - 1;
    const uint32_t sets = static_cast<uint32_t>(schedule.bufferSets);
    std::vector<uint32_t> done(schedule.steps.size(), 0);
    struct Position {
        uint32_t block = 0;
        size_t next = 0;
    };
    std::vector<Position> at(schedule.workers.size());
    auto mayRun = [&](int s, uint32_t block) {
        const Step& step = schedule.steps[s];
        if (step.kind != StepKind::kGlobal && block >= schedule.mixRingBlocks &&
            done[global] < block - schedule.mixRingBlocks + 1) {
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
            while (at[w].block < blocks && !mine.empty() && mayRun(mine[at[w].next], at[w].block)) {
                done[mine[at[w].next]] = at[w].block + 1;
                moved = true;
                if (++at[w].next == mine.size()) {
                    at[w].next = 0;
                    ++at[w].block;
                }
            }
        }
    }
    return std::all_of(done.begin(), done.end(), [&](uint32_t d) { return d == blocks; });
}

void expectSoundSchedule(const Scheduled& s, unsigned threads) {
    const Engine& engine = *s.engine;
    const Schedule& schedule = s.schedule;
    const std::vector<Step>& steps = schedule.steps;
    ASSERT_FALSE(steps.empty());
    ASSERT_EQ(steps.back().kind, StepKind::kGlobal);

    // Every unit in exactly one step, and the unit table says which. A chain's early units
    // run in its sample-major step.
    std::vector<int> owner(engine.units.size(), -1);
    auto own = [&](int unit, size_t s) {
        EXPECT_EQ(owner[unit], -1) << "unit " << unit << " in two steps";
        owner[unit] = static_cast<int>(s);
    };
    for (size_t s = 0; s < steps.size(); ++s) {
        const ChainRange& chain = engine.chains[steps[s].record];
        for (int unit = steps[s].unitBegin; unit < steps[s].unitEnd; ++unit) {
            if (!chain.runsEarly(unit)) own(unit, s);
        }
        if (steps[s].kind != StepKind::kSampleMajor) continue;
        for (int unit = chain.earlyBegin; unit < chain.earlyEnd; ++unit) own(unit, s);
    }
    EXPECT_EQ(owner, schedule.stepOfUnit);
    EXPECT_FALSE(contains(owner, -1)) << "a unit in no step";

    // Cuts only where the plan allows: the sample-major units as planned, with the units the
    // note memo replays, block parts within one record's other units.
    for (const Step& step : steps) {
        const ChainRange& chain = engine.chains[step.record];
        switch (step.kind) {
            case StepKind::kSampleMajor:
                EXPECT_EQ(step.unitBegin, chain.begin);
                EXPECT_EQ(step.unitEnd, chain.begin + std::max(s.plan.sampleMajorUnits[step.record],
                                                               s.plan.memoUnits[step.record]));
                break;
            case StepKind::kBlockPart:
                EXPECT_GE(step.unitBegin, chain.leadEnd());
                EXPECT_LE(step.unitEnd, chain.end);
                EXPECT_LT(step.unitBegin, step.unitEnd);
                break;
            case StepKind::kGlobal: EXPECT_EQ(step.record, kGlobalVoice); break;
            case StepKind::kNoise: EXPECT_EQ(step.unitBegin, step.unitEnd); break;
        }
    }

    // Inputs earlier in the per-block order; whoever reads a step's block data is among its
    // readers, so it does not overwrite a set still being read.
    for (size_t s = 0; s < steps.size(); ++s) {
        for (int input : steps[s].inputs) {
            EXPECT_LT(input, static_cast<int>(s)) << "step " << s << " reads a later step";
            if (steps[s].kind != StepKind::kGlobal) {
                EXPECT_TRUE(contains(steps[input].readers, static_cast<int>(s)))
                    << input << " -> " << s;
            }
        }
    }
    // Every feed and every noise draw waits for its writer, and a feed read one sample late
    // carries over from block to block.
    for (auto [writer, reader] : s.plan.unitFeeds) {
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
    bool cut = std::any_of(steps.begin(), steps.end(), [&](const Step& step) {
        return step.kind == StepKind::kBlockPart &&
               step.unitBegin != engine.chains[step.record].leadEnd();
    });
    EXPECT_EQ(schedule.bufferSets, cut ? 2 : 1)
        << "parts of one chain on neighbouring blocks need two sets";

    // Each step on exactly one worker, each worker's steps in the common order, and no more
    // workers than threads.
    EXPECT_LE(schedule.workers.size(), std::max(1u, threads));
    std::vector<int> runs(steps.size(), 0);
    for (const std::vector<int>& mine : schedule.workers) {
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        for (int step : mine) ++runs[step];
    }
    EXPECT_EQ(runs, std::vector<int>(steps.size(), 1));
    // Past the mix ring and both buffer sets more than once.
    EXPECT_TRUE(runsToTheEnd(schedule, 3 * schedule.mixRingBlocks + 3)) << "the workers deadlock";
}

class ScheduleOf : public testing::TestWithParam<unsigned> {};

TEST_P(ScheduleOf, theTuneIsSound) {
    Scheduled s = scheduled(pelloquinSong(), GetParam());
    ASSERT_FALSE(s.plan.lockstep);
    expectSoundSchedule(s, GetParam());
    // The tune's eleven instruments and global chain: with threads to spare, parts are cut.
    EXPECT_EQ(s.schedule.bufferSets, GetParam() > kVoiceCount ? 2 : 1);
}

TEST_P(ScheduleOf, theTiedSongIsSound) {
    TestSong song = tiedSong();
    Scheduled s = scheduled(song.data(), GetParam());
    ASSERT_FALSE(s.plan.lockstep);
    expectSoundSchedule(s, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Threads, ScheduleOf, testing::Values(1u, 2u, 12u, 15u, 16u, 24u),
                         [](const auto& info) { return std::to_string(info.param) + "threads"; });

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
    EXPECT_FALSE(runsToTheEnd(broken, 2));
    EXPECT_TRUE(runsToTheEnd(s.schedule, 2));
}

}  // namespace
