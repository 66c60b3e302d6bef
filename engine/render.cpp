#include "engine/render.h"

#include <algorithm>

#include "engine/block_runner.h"
#include "engine/render_plan.h"
#include "units/units.h"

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
            peaks += size_t{first / kBlockFrames} * kInstrumentCount;
            std::fill_n(peaks, kInstrumentCount, 0.0f);
        }
        for (uint32_t frame = first; frame < end; ++frame) {
            runSample(engine, frame, output + 2 * size_t{frame});
            if (!peaks) continue;
            for (int i = 0; i < kInstrumentCount; ++i) {
                peaks[i] = std::max(peaks[i], outputPeak(engine.record(i).output));
            }
        }
        publishFrames(options, end);
    }
}

}  // namespace

void renderSong(Engine& engine, float* output, const RenderOptions& options) {
    RenderPlan plan = planRender(engine);
    if (options.noteMemoBytes == 0) std::fill_n(plan.memoUnits, kVoiceCount, 0);
    if (plan.lockstep) {
        renderSampleBySample(engine, output, options);
        return;
    }
    prepareBlocks(engine, plan);
    runBlocks(engine, plan, output, options);
}

void runSample(Engine& engine, uint32_t frame, float* out) {
    uint32_t tick = frame / kSamplesPerTick;
    bool tickStart = frame % kSamplesPerTick == 0;
    for (int instrument = 0; instrument < kInstrumentCount; ++instrument) {
        if (tickStart) fetchNote(engine, instrument, tick);
        runInstrument(engine, instrument);
    }
    VoiceRecord& global = engine.record(kGlobalVoice);
    global.note.setI(kGlobalVoice);
    runChain(engine, kGlobalVoice);
    out[0] = clampSample(global.output.mainLeft.f());
    out[1] = clampSample(global.output.mainRight.f());
}

uint8_t noteCode(const SongData& song, int instrument, uint32_t tick) {
    uint8_t pattern = song.patternList[kPatternsPerTrack * instrument + tick / kTicksPerPattern];
    return song.patternTable[kTicksPerPattern * pattern + tick % kTicksPerPattern];
}

bool fetchNote(Engine& engine, int instrument, uint32_t tick) {
    uint8_t code = noteCode(engine.song, instrument, tick);
    if (code == kHoldCode) return false;
    VoiceRecord& voice = engine.record(instrument);
    voice.releaseCount.bits += 1;  // wraps around as a 32-bit integer
    if (!isNoteOn(code)) return false;
    // Units that run over blocks clear their own slots when they reach this sample.
    const ChainRange& chain = engine.chains[instrument];
    voice.clearForNoteOn(chain.sampleMajorUnits, chain.length());
    voice.note.setI(code);
    return true;
}

void silenceIfFinished(VoiceRecord& voice) {
    // The voice falls silent when the first unit of its chain (an Envelope) has finished.
    if ((voice.slots[0].fields[0].bits & 0xFF) == kStageFinished) voice.note.setI(0);
}

void runInstrument(Engine& engine, int instrument) {
    runChain(engine, instrument);
    silenceIfFinished(engine.record(instrument));
}

float clampSample(float value) {
    if (!(value < 1.0f)) return 1.0f;  // also a NaN
    if (value <= -1.0f) return -1.0f;
    return value;
}
