// The noise a group's block-run units take in a block, drawn ahead in the order the chains
// would draw it sample by sample: only sounding voices draw. Each sample's draws come from
// the state at its start times the multiplier's powers, so the only chain from sample to
// sample is one multiply by the power of the sample's number of draws. A silent voice's
// entry gets a value too, which nothing reads.
#include "engine/blocks/steps/steps.h"
#include "units/oscillator.h"

namespace {

class NoiseStep : public ProgramStep {
public:
    NoiseStep(const Step& step, const StepContext& context)
        : ProgramStep(step, context), draws_(step.draws), headers_(step.draws.size()), values_(step.draws.size()),
          powers_(step.draws.size() + 1) {
        uint32_t power = 1;
        for (size_t d = 0; d <= draws_.size(); ++d) {
            powers_[d] = power;
            power *= kNoiseMultiplier;
        }
    }

protected:
    void runBlock(const BlockTurn& turn) override {
        BlockProgram& program = context_.program;
        for (size_t d = 0; d < draws_.size(); ++d) {
            headers_[d] = program.chains[draws_[d].record][turn.set].header;
            values_[d] = program.wiring[draws_[d].unit].noise[turn.set];
        }
        uint32_t state = static_cast<uint32_t>(program.engine.noiseState);
        for (uint32_t j = 0; j < turn.count; ++j) {
            size_t drawn = 0;
            for (size_t d = 0; d < draws_.size(); ++d) {
                values_[d][j] = noiseValue(state * powers_[drawn + 1]);
                drawn += headers_[d][j].note != 0;
            }
            state *= powers_[drawn];
        }
        program.engine.noiseState = static_cast<int32_t>(state);
    }

private:
    std::vector<NoiseDraw> draws_;  // in the order the chains draw
    // Per draw the header that says whether it draws and the values it fills, and the
    // generator's multiplier to the powers 0 to the number of draws.
    std::vector<const VoiceHeader*> headers_;
    std::vector<double*> values_;
    std::vector<uint32_t> powers_;
};

}  // namespace

std::unique_ptr<StepJob> makeNoiseStep(const Step& step, const StepContext& context) {
    return std::make_unique<NoiseStep>(step, context);
}
