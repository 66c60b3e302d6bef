/*
 * Runs each instrument and collects its output in loop.mix, then runs the global chain over that
 * mix and moves on by one frame.
 */
#include "tests/support/sample_loop.h"

#include "engine/render.h"

void runSample(SampleLoop& loop) {
    Engine& engine = loop.engine;
    uint32_t tick = loop.frame / kSamplesPerTick;
    bool tickStart = loop.frame % kSamplesPerTick == 0;
    for (int instrument = 0; instrument < kInstrumentCount; ++instrument) {
        if (tickStart) fetchNote(engine, instrument, tick);
        runInstrument(engine, instrument);
        loop.mix[instrument] = engine.record(instrument).output;
    }
    // Set only after the loop above has refilled every instrument's block for this sample.
    engine.mix = loop.mix;
    engine.mixStride = 1;
    engine.record(kGlobalVoice).note.setI(kGlobalVoice);
    runChain(engine, kGlobalVoice);
    ++loop.frame;
}
