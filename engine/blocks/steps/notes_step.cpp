// A record's note handling over the block, with the units that go with it: the NoteCodes at
// tick starts and each sample's header, the units that run sample by sample, and the units
// the note memo covers, piece by piece replayed by the memo or rendered (and kept by it);
// then the chain's early units beyond the memo's reach.
#include "engine/blocks/steps/steps.h"
#include "engine/sequencer.h"
#include "engine/unit_table.h"

namespace {

class NotesStep : public ProgramStep {
public:
    NotesStep(const Step& step, const StepContext& context) : ProgramStep(step, context) {
        sampleRuns_.reserve(context.program.plan.chains[record_].sampleMajorUnits);
    }

protected:
    void runBlock(const BlockTurn& turn) override {
        BlockProgram& program = context_.program;
        const ChainPlan& chain = program.plan.chains[record_];
        const ChainFastPaths& fast = program.fast.chains[record_];
        NoteMemo* memo = context_.memos[record_].get();
        const ChainBuffers& buffers = program.chains[record_][turn.set];
        MemoBlock block{{buffers.stack, kBlockFrames}, buffers.header, turn.set};
        for (uint32_t j = 0; j < turn.count;) {
            MemoPiece piece = memo ? nextMemoPiece(*memo, turn.first + j, turn.first + turn.count)
                                   : MemoPiece{turn.count, false};
            uint32_t end = j + piece.frames;
            if (piece.replayed) {
                replayMemoPiece(*memo, program.engine, block, turn.first + j, j, end, chain.clearedAtNoteOn());
            } else {
                runSampleMajor(j, end, turn);
                runMemoUnits(j, end, turn);
                // Timed with the step, not as the unit's own, whose time is its gain's.
                if (fast.memoWaveform >= 0) runUnit(program.waveformRun(record_, j, end, turn.set));
                if (memo) keepMemoPiece(*memo, block, j, end);
            }
            j = end;
        }
        // Early units beyond the memo's reach run over every sample, replayed or not.
        if (!fast.earlyInMemo) runUnits(record_, chain.earlyBegin(), chain.earlyEnd(), 0, turn.count, turn);
        // The memo waveform's slot after the block (its phase, its gate level), for the unit's
        // own run.
        if (fast.memoWaveform >= 0) {
            program.waveformState[record_][turn.set] =
                program.waveformVoice[record_]->slots[program.engine.units[fast.memoWaveform].slotIndex];
        }
    }

private:
    // The note handling and the sample-major units over samples [begin, end) of the block:
    // each sample's header is kept for the block's other units.
    void runSampleMajor(uint32_t begin, uint32_t end, const BlockTurn& turn) {
        BlockProgram& program = context_.program;
        const ChainPlan& chain = program.plan.chains[record_];
        VoiceRecord& voice = program.engine.record(record_);
        VoiceHeader* header = program.chains[record_][turn.set].header;
        OutputBlock* area = program.mixArea(turn.block);
        uint32_t cleared = chain.clearedAtNoteOn();
        auto noteAt = [&](const TickStretch& stretch) {
            return stretch.tickStarts && applyNoteCode(voice, noteCode(program.engine.song, record_, stretch.tick), cleared);
        };
        if (program.fast.chains[record_].leadLoop || program.fast.chains[record_].gainLoop) {
            forEachTickStretch(turn.first, begin, end, [&](const TickStretch& stretch) {
                runEnvelopeLoop(stretch, noteAt(stretch), turn);
            });
            return;
        }
        // The runs are set up once per block; each sample only moves them on.
        sampleRuns_.clear();
        for (int i = chain.begin; i < chain.blockBegin(); ++i) {
            sampleRuns_.push_back(program.unitRun(record_, i, area, 0, 1, turn.set));
        }
        forEachTickStretch(turn.first, begin, end, [&](const TickStretch& stretch) {
            bool noteOn = noteAt(stretch);
            for (uint32_t j = stretch.first; j < stretch.end; ++j) {
                writeHeaders(header, j, j + 1, sampleHeader(voice, noteOn && j == stretch.first));
                for (UnitRun& run : sampleRuns_) {
                    run.first = j;
                    run.end = j + 1;
                    runUnit(run);
                }
                silenceIfFinished(voice);
            }
        });
    }

    // The first unit alone, or with the Store of its gain loop, over a stretch within one
    // tick: in the lead's own loop while the voice sounds, then, once the voice-finished check
    // has silenced it, as a silent voice's units run.
    void runEnvelopeLoop(const TickStretch& stretch, bool noteOn, const BlockTurn& turn) {
        BlockProgram& program = context_.program;
        const ChainPlan& chain = program.plan.chains[record_];
        VoiceRecord& voice = program.engine.record(record_);
        VoiceHeader* header = program.chains[record_][turn.set].header;
        OutputBlock* area = program.mixArea(turn.block);
        int lead = chain.begin;
        VoiceHeader sounding = sampleHeader(voice, noteOn);
        uint32_t silentFrom = stretch.first;
        if (sounding.note != 0) {
            bool gainLoop = program.fast.chains[record_].gainLoop;
            const float* modAmount = gainLoop ? &program.engine.units[lead + 1].param[0] : nullptr;
            UnitRun run = program.unitRun(record_, lead, area, stretch.first, stretch.end, turn.set);
            silentFrom += kindOf(run.unit).runAsLead(run, sounding.releaseCount != 0, modAmount);
            writeHeaders(header, stretch.first, silentFrom, sounding);
            silenceIfFinished(voice);
        }
        if (silentFrom == stretch.end) return;
        writeHeaders(header, silentFrom, stretch.end, sampleHeader(voice, noteOn && silentFrom == stretch.first));
        for (int i = lead; i < chain.blockBegin(); ++i) {
            runUnit(program.unitRun(record_, i, area, silentFrom, stretch.end, turn.set));
        }
    }

    // The block-run units the note memo covers, over samples [first, last): an early group
    // among them runs first, then the others in chain order.
    void runMemoUnits(uint32_t first, uint32_t last, const BlockTurn& turn) {
        const ChainPlan& chain = context_.program.plan.chains[record_];
        const ChainFastPaths& fast = context_.program.fast.chains[record_];
        if (!fast.earlyInMemo) {
            runUnits(record_, chain.blockBegin(), fast.leadEnd, first, last, turn);
            return;
        }
        runUnits(record_, chain.earlyBegin(), chain.earlyEnd(), first, last, turn);
        runUnits(record_, chain.blockBegin(), chain.earlyBegin(), first, last, turn);
        runUnits(record_, chain.earlyEnd(), fast.leadEnd, first, last, turn);
    }

    std::vector<UnitRun> sampleRuns_;
};

}  // namespace

std::unique_ptr<StepJob> makeNotesStep(const Step& step, const StepContext& context) {
    return std::make_unique<NotesStep>(step, context);
}
