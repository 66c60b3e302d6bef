// A part of the global chain over the block: the first starts the global voice and runs the
// chain's sample-major units, if any; the last writes the block's frames and announces them.
#include "engine/sequencer.h"
#include "engine/blocks/steps/steps.h"

namespace {

class GlobalStep : public ProgramStep {
public:
    using ProgramStep::ProgramStep;

protected:
    void runBlock(const BlockTurn& turn) override {
        const BlockProgram& program = context_.program;
        const ChainPlan& chain = program.plan.chains[kGlobalVoice];
        OutputBlock* area = program.mixArea(turn.block);
        if (unitBegin_ == chain.begin) {
            VoiceHeader header = startGlobalVoice(program.engine.record(kGlobalVoice));
            writeHeaders(program.chains[kGlobalVoice][turn.set].header, 0, turn.count, header);
            for (uint32_t j = 0; j < turn.count; ++j) {
                for (int i = chain.begin; i < chain.blockBegin(); ++i) {
                    runUnit(program.unitRun(kGlobalVoice, i, area, j, j + 1, turn.set));
                }
            }
        }
        runUnits(kGlobalVoice, std::max(unitBegin_, chain.blockBegin()), unitEnd_, 0, turn.count, turn);
        if (unitEnd_ != chain.end) return;
        const OutputBlock* mixed = area + kGlobalVoice * kBlockFrames;
        for (uint32_t j = 0; j < turn.count; ++j) storeFrame(mixed[j], context_.output + 2 * size_t{turn.first + j});
        // Each instrument's peak over the block, from its OutputBlocks in the block's mix area.
        if (float* peaks = context_.options.instrumentPeaks) {
            peaks += size_t{turn.block} * kInstrumentCount;
            std::fill_n(peaks, kInstrumentCount, 0.0f);
            raisePeaks(peaks, {area, kBlockFrames}, 0, turn.count);
        }
        publishFrames(context_.options, turn.first + turn.count);
    }
};

}  // namespace

std::unique_ptr<StepJob> makeGlobalStep(const Step& step, const StepContext& context) {
    return std::make_unique<GlobalStep>(step, context);
}
