#include "bench/profile_report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/blocks/render_plan.h"
#include "engine/blocks/schedule.h"
#include "engine/unit_table.h"

double nsPerFrame(double seconds) { return seconds * 1e9 / kTotalFrames; }

// What the render's pieces allow: in each window of blocks it takes at least the larger of
// the work shared evenly among the threads and its costliest step (a step runs its blocks one
// after another); the floor is the sum of that over the windows.
void printFloor(const RenderProfile& profile, unsigned threads, double wall) {
    size_t windows = profile.steps.empty() ? 0 : profile.steps[0].windowSeconds.size();
    double work = 0;
    double largest = 0;
    double floor = 0;
    // Per step line: the time it set the floor, in the windows where it was the costliest.
    std::vector<double> setting(profile.steps.size(), 0.0);
    for (size_t w = 0; w < windows; ++w) {
        double windowWork = 0;
        size_t costliest = 0;
        for (size_t s = 0; s < profile.steps.size(); ++s) {
            windowWork += profile.steps[s].windowSeconds[w];
            if (profile.steps[s].windowSeconds[w] > profile.steps[costliest].windowSeconds[w]) costliest = s;
        }
        double windowLargest = profile.steps[costliest].windowSeconds[w];
        work += windowWork;
        largest += windowLargest;
        floor += std::max(windowWork / threads, windowLargest);
        if (windowLargest > windowWork / threads) setting[costliest] += windowLargest;
    }
    std::printf("  the floor: the measured work shared evenly %.3f s (%.1f ns a frame), the costliest step per window of "
                "%u blocks %.3f s (%.1f); each window the larger: %.3f s (%.1f): wall / floor %.2f\n",
                work / threads, nsPerFrame(work / threads), RenderProfile::kProfileWindowBlocks, largest,
                nsPerFrame(largest), floor, nsPerFrame(floor), wall / floor);
    std::vector<size_t> order(profile.steps.size());
    for (size_t s = 0; s < order.size(); ++s) order[s] = s;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return setting[a] > setting[b]; });
    std::printf("    where the costliest step sets it:");
    for (size_t k = 0; k < std::min<size_t>(4, order.size()) && setting[order[k]] > 0; ++k) {
        const RenderProfile::StepTime& step = profile.steps[order[k]];
        std::printf("%s %s of chain %d %.3f s", k ? "," : "", step.label, step.record, setting[order[k]]);
    }
    std::printf("\n");
}

void printProfileTables(const Engine& engine, const RenderProfile& profile, double wall) {
    std::printf("  steps (ns a frame, running):\n");
    RenderPlan plan = planRender(*makeEngine(pelloquinSong()));
    for (const RenderProfile::StepTime& step : profile.steps) {
        const ChainPlan& chain = plan.chains[step.record];
        char units[32] = "";  // a noise step runs no units
        if (step.unitEnd > step.unitBegin) {
            std::snprintf(units, sizeof units, "units %2d-%-2d", step.unitBegin - chain.begin, step.unitEnd - chain.begin - 1);
        }
        // The note handling's step also runs its chain's early units over the block.
        bool early = std::string(step.label) == kNotesStepLabel && chain.earlyBegin() < chain.earlyEnd();
        if (early) {
            std::snprintf(units + std::strlen(units), sizeof units - std::strlen(units), " +%d-%d",
                          chain.earlyBegin() - chain.begin, chain.earlyEnd() - chain.begin - 1);
        }
        std::printf("    worker %2d  %-16s chain %2d %-15s %7.1f\n", step.worker, step.label, step.record, units,
                    nsPerFrame(step.seconds));
    }
    // Units over blocks by kind, wherever they ran; the note handling's steps less the units
    // they ran over blocks (the units the memo covers, in the pieces it rendered, and the
    // early units), which leaves the note handling, the units run sample by sample and the
    // memo's copies; and the noise as it is.
    double byKind[kOpcodeCount] = {};
    for (size_t i = 0; i < engine.units.size(); ++i) byKind[engine.units[i].opcode] += profile.unitSeconds[i];
    double notesAndMemo = 0;
    double noise = 0;
    for (const RenderProfile::StepTime& step : profile.steps) {
        if (std::string(step.label) == kNotesStepLabel) {
            const ChainPlan& chain = plan.chains[step.record];
            notesAndMemo += step.seconds;
            for (int i = step.unitBegin; i < step.unitEnd; ++i) notesAndMemo -= profile.unitSeconds[i];
            for (int i = chain.earlyBegin(); i < chain.earlyEnd(); ++i) {
                if (i < step.unitBegin || i >= step.unitEnd) notesAndMemo -= profile.unitSeconds[i];
            }
        }
        if (std::string(step.label) == kNoiseStepLabel) noise += step.seconds;
    }
    std::printf("  by kind (ns a frame, summed over workers):\n    %-16s %7.1f\n    %-16s %7.1f\n",
                kNotesStepLabel, nsPerFrame(notesAndMemo), "noise drawn ahead", nsPerFrame(noise));
    for (int opcode = 1; opcode < kOpcodeCount; ++opcode) {
        if (byKind[opcode] > 0) std::printf("    %-16s %7.1f\n", kUnitTable[opcode].name, nsPerFrame(byKind[opcode]));
    }
    std::printf("  workers (share of the wall time: busy, waiting, and what for: room in the mix ring, inputs,\n"
                "  the readers of a buffer set, its step's block before run by another, a new schedule; waits\n"
                "  that slept, and blocks of other workers' steps it ran, per block):\n");
    double blocks = std::ceil(double(kTotalFrames) / kBlockFrames);
    for (size_t w = 0; w < profile.workerBusy.size(); ++w) {
        const std::array<double, RenderProfile::kWaits>& waits = profile.workerWaitingFor[w];
        std::printf("    worker %2zu  busy %5.1f %%  waiting %5.1f %% (ring %4.1f, inputs %4.1f, readers %4.1f, "
                    "elsewhere %4.1f, schedule %4.1f)  sleeps %5.2f  taken %5.2f\n",
                    w, 100 * profile.workerBusy[w] / wall, 100 * profile.workerWaiting[w] / wall,
                    100 * waits[RenderProfile::kMixRing] / wall, 100 * waits[RenderProfile::kInputs] / wall,
                    100 * waits[RenderProfile::kReaders] / wall, 100 * waits[RenderProfile::kElsewhere] / wall,
                    100 * waits[RenderProfile::kNewSchedule] / wall, profile.workerSleeps[w] / blocks,
                    profile.workerTaken[w] / blocks);
    }
    std::printf("  note memo (replayed of all note segments, and of their frames; peak memory):\n");
    for (int record = 0; record < kVoiceCount; ++record) {
        const NoteMemoCounts& memo = profile.memo[record];
        if (memo.segments == 0) continue;
        std::printf("    chain %2d  segments %4u of %4u  frames %5.1f %%  peak %6.0f KB\n", record,
                    memo.replayedSegments, memo.segments, 100.0 * memo.replayedFrames / memo.frames,
                    memo.peakBytes / 1024.0);
    }
}
