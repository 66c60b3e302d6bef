/*
 * Renders the tune along the path the plan allows: over blocks, or one sample after another on the
 * calling thread. The sample path takes frames in rising order, because the engine's records carry
 * state from one sample to the next. Within a sample the instruments run first and the global
 * chain last, as it mixes what they put out.
 */
#include "engine/render.h"

#include <algorithm>

#include "engine/blocks/block_render.h"
#include "engine/chain.h"
#include "engine/blocks/render_plan.h"
#include "engine/threads.h"

namespace {

// The whole render sample by sample on the calling thread: the path for songs whose ties
// blocks cannot follow.
void renderSampleBySample(Engine& engine, float* output, const RenderOptions& options) {
    uint32_t frames = std::min(options.frames, kTotalFrames);
    for (uint32_t first = 0; first < frames; first += kBlockFrames) {
        uint32_t end = std::min(first + kBlockFrames, frames);
        // The block's peaks, when asked for, each the largest so far.
        float* peaks = options.instrumentPeaks;
        if (peaks) {
            // Block 2 starts at float 2 * kInstrumentCount; raisePeaks only raises, so the row
            // must start from zero.
            peaks += size_t{first / kBlockFrames} * kInstrumentCount;
            std::fill_n(peaks, kInstrumentCount, 0.0f);
        }
        for (uint32_t frame = first; frame < end; ++frame) {
            runSample(engine, frame, output + 2 * size_t{frame}, options.mutedInstruments);
            if (peaks) raisePeaks(peaks, recordOutputs(engine), 0, 1);
        }
        // Must follow the block's samples and peaks: a waiting reader may use them once it sees
        // the count.
        publishFrames(options, end);
    }
}

}  // namespace

void renderSong(Engine& engine, float* output, const RenderOptions& options) {
    RenderPlan plan = planRender(engine);
    if (plan.lockstep) {
        renderSampleBySample(engine, output, options);
        return;
    }
    renderBlocks(engine, plan, output, options);
}

void runSample(Engine& engine, uint32_t frame, float* out, InstrumentSet muted) {
    TickOfFrame at = tickOf(frame);
    for (int instrument = 0; instrument < kInstrumentCount; ++instrument) {
        // Applied just before this instrument's own chain, so a note-on also clears what earlier
        // chains stored into its slots this sample.
        if (at.tickStarts) fetchNote(engine, instrument, at.tick);
        runInstrument(engine, instrument, contains(muted, instrument));
    }
    VoiceRecord& global = engine.record(kGlobalVoice);
    startGlobalVoice(global);
    runChain(engine, kGlobalVoice);
    storeFrame(global.output, out);
}

bool fetchNote(Engine& engine, int instrument, uint32_t tick) {
    return fetchNote(engine.song, engine.record(instrument), instrument, tick);
}

void runInstrument(Engine& engine, int instrument, bool muted) {
    runChain(engine, instrument, muted ? kMutedPlainWiring : kPlainWiring);
    silenceIfFinished(engine.record(instrument));
}

void publishFrames(const RenderOptions& options, uint32_t frames) {
    // Stored before the callback runs, which therefore finds framesDone already raised.
    if (options.framesDone) publishCount(*options.framesDone, frames);
    if (options.framesFinished) options.framesFinished(frames);
}
