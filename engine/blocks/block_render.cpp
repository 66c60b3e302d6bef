#include "engine/blocks/block_render.h"

#include <algorithm>
#include <span>

#include "engine/blocks/block_program.h"
#include "engine/blocks/memo_cache.h"
#include "engine/blocks/render_profile.h"
#include "engine/blocks/runner.h"
#include "engine/blocks/schedule.h"
#include "engine/blocks/steps/steps.h"
#include "engine/threads.h"
#include "units/vector_path.h"

namespace {

// The pipelines of one render: a schedule for the threads granted, and the program, memos
// and jobs made for it.
class BlockRender : public PipelineMaker {
public:
    BlockRender(Engine& engine, const RenderPlan& plan, float* output, const RenderOptions& options, uint32_t frames)
        : engine_(engine), plan_(plan), fast_(findFastPaths(engine, plan, options)), options_(options),
          frames_(frames), program_(engine, plan, fast_), context_{program_, memos_, output, options} {}

    Pipeline first(unsigned threads) override {
        Schedule schedule = makeSchedule(engine_, plan_, fast_, threads);
        program_.bufferSets = schedule.bufferSets;
        program_.mixRingBlocks = schedule.mixRingBlocks;
        program_.vectorPath = vectorPathFor(options_.vectorPath);
        program_.mutedInstruments = options_.mutedInstruments;
        buildBlockProgram(program_);
        // Each chain with a memo prefix takes its share of the memo's bytes.
        NoteMemoShares shares = shareNoteMemoBytes(engine_, plan_, fast_, frames_, options_.noteMemoBytes);
        for (int record = 0; record < kVoiceCount; ++record) {
            memos_[record] = makeNoteMemo(program_, record, frames_, shares.bytes[record]);
        }
        return pipelineOf(std::move(schedule));
    }

    Pipeline next(unsigned threads, const std::vector<double>& costs) override {
        return pipelineOf(makeSchedule(engine_, plan_, fast_, threads, workCostsOf(engine_, costs)));
    }

    // One step per unit, one per record's notes, noise step and mix sum at most.
    size_t maxSteps() const override { return engine_.units.size() + 3 * kVoiceCount; }
    size_t costEntries() const override { return static_cast<size_t>(::costEntries(engine_)); }

    // What a writer stored in the last sample for a reader one sample behind it waits in its
    // feed for the next block. The plain loop leaves it in the reader's cell, and so does
    // the end of a render.
    void settleLaggingFeeds() {
        uint32_t blocks = (frames_ + kBlockFrames - 1) / kBlockFrames;
        if (blocks == 0) return;
        int set = static_cast<int>((blocks - 1) % program_.bufferSets);
        uint32_t last = frames_ - (blocks - 1) * kBlockFrames;  // feed entry of the last sample
        for (size_t i = 0; i < engine_.units.size(); ++i) {
            const UnitWiring& wiring = program_.wiring[i];
            const PreparedUnit& unit = engine_.units[i];
            int record = recordOf(static_cast<int>(i));
            for (const Feed& feed : std::span(wiring.feeds, wiring.feedCount)) {
                if (feed.lag == 0 || (feed.written[set] && !feed.written[set][last])) continue;
                engine_.record(record).slots[unit.slotIndex].fields[feed.field].setF(feed.values[set][last]);
            }
        }
    }

    void reportMemos(RenderProfile* profile) const {
        if (!profile) return;
        for (int record = 0; record < kVoiceCount; ++record) {
            profile->memo[record] = memos_[record] ? noteMemoCounts(*memos_[record]) : NoteMemoCounts{};
        }
    }

private:
    Pipeline pipelineOf(Schedule schedule) {
        Pipeline pipeline{std::move(schedule), {}};
        for (const Step& step : pipeline.schedule.steps) pipeline.jobs.push_back(makeStepJob(step, context_));
        return pipeline;
    }

    int recordOf(int unit) const {
        for (int record = 0; record < kVoiceCount; ++record) {
            if (unit < plan_.chains[record].end) return record;
        }
        return kGlobalVoice;
    }

    Engine& engine_;
    const RenderPlan& plan_;
    FastPaths fast_;
    const RenderOptions& options_;
    uint32_t frames_;
    BlockProgram program_;
    NoteMemoPtr memos_[kVoiceCount];
    StepContext context_;
};

}  // namespace

void renderBlocks(Engine& engine, const RenderPlan& plan, float* output, const RenderOptions& options) {
    uint32_t frames = std::min(options.frames, kTotalFrames);
    BlockRender render(engine, plan, output, options, frames);
    unsigned threads = threadsAskedFor(options.threads);
    runPipelines(render, {frames, threads, options.startThread, options.profile, options.dynamicDispatch,
                          engine.units.size()});
    render.settleLaggingFeeds();
    render.reportMemos(options.profile);
}
