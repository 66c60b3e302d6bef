// A record's note handling over the block, with the units that go with it: the NoteCodes at
// tick starts and each sample's header, the units that run sample by sample, and the units
// the note memo covers, piece by piece replayed by the memo or rendered (and kept by it);
// then the chain's early units beyond the memo's reach. The driver's rules are the
// sequencer's: the NoteCodes, the headers up to the sample where the voice falls silent, the
// voice-finished check (or, for a replayed piece, the settling of the voice as the check left
// it in the kept render).
#include "engine/blocks/steps/steps.h"
#include "engine/sequencer.h"
#include "engine/unit_table.h"

namespace {

class NotesStep : public ProgramStep {
public:
    NotesStep(const Step& step, const StepContext& context)
        : ProgramStep(step, context), chain_(context.program.plan.chains[record_]),
          fast_(context.program.fast.chains[record_]), voice_(context.program.engine.record(record_)) {
        sampleRuns_.reserve(chain_.sampleMajorUnits);
    }

protected:
    void runBlock(const BlockTurn& turn) override {
        BlockProgram& program = context_.program;
        NoteMemo* memo = context_.memos[record_].get();
        const ChainBuffers& buffers = program.chains[record_][turn.set];
        MemoBlock block{{buffers.stack, kBlockFrames}, buffers.header, turn.set};
        for (uint32_t j = 0; j < turn.count;) {
            MemoPiece piece = memo ? nextMemoPiece(*memo, turn.first + j, turn.first + turn.count)
                                   : MemoPiece{turn.count, false};
            uint32_t end = j + piece.frames;
            if (piece.replayed) {
                replayNotes(*memo, j, end, turn);
                replayMemoPiece(*memo, block, j, end);
            } else {
                runSampleMajor(j, end, turn);
                runMemoUnits(j, end, turn);
                // Timed with the step, not as the unit's own, whose time is its gain's.
                if (fast_.memoWaveform >= 0) runUnit(program.waveformRun(record_, j, end, turn.set));
                if (memo) keepMemoPiece(*memo, block, j, end);
            }
            j = end;
        }
        // Early units beyond the memo's reach run over every sample, replayed or not.
        if (!fast_.earlyInMemo) runUnits(record_, chain_.earlyBegin(), chain_.earlyEnd(), 0, turn.count, turn);
        // The memo waveform's slot after the block (its phase, its gate level), for the unit's
        // own run.
        if (fast_.memoWaveform >= 0) {
            program.waveformState[record_][turn.set] =
                program.waveformVoice[record_]->slots[program.engine.units[fast_.memoWaveform].slotIndex];
        }
    }

private:
    VoiceHeader* headers(const BlockTurn& turn) const { return context_.program.chains[record_][turn.set].header; }

    // Samples [begin, end) of the block tick by tick, each stretch after the NoteCodes at its
    // tick's start.
    template <typename Body>
    void forEachStretch(uint32_t begin, uint32_t end, const BlockTurn& turn, Body body) {
        const SongData& song = context_.program.engine.song;
        uint32_t cleared = chain_.clearedAtNoteOn();
        forEachTickStretch(turn.first, begin, end, [&](const TickStretch& stretch) {
            body(stretch, stretch.tickStarts && fetchNote(song, voice_, record_, stretch.tick, cleared));
        });
    }

    // The note handling and the sample-major units over samples [begin, end) of the block:
    // each sample's header is kept for the block's other units.
    void runSampleMajor(uint32_t begin, uint32_t end, const BlockTurn& turn) {
        BlockProgram& program = context_.program;
        if (fast_.leadLoop || fast_.gainLoop) {
            forEachStretch(begin, end, turn, [&](const TickStretch& stretch, bool noteOn) {
                runLeadLoop(stretch, noteOn, turn);
            });
            return;
        }
        // The runs are set up once per block; each sample only moves them on.
        OutputBlock* area = program.mixArea(turn.block);
        sampleRuns_.clear();
        for (int i = chain_.begin; i < chain_.blockBegin(); ++i) {
            sampleRuns_.push_back(program.unitRun(record_, i, area, 0, 1, turn.set));
        }
        VoiceHeader* header = headers(turn);
        forEachStretch(begin, end, turn, [&](const TickStretch& stretch, bool noteOn) {
            for (uint32_t j = stretch.first; j < stretch.end; ++j) {
                writeHeaders(header, j, j + 1, sampleHeader(voice_, noteOn && j == stretch.first));
                for (UnitRun& run : sampleRuns_) {
                    run.first = j;
                    run.end = j + 1;
                    runUnit(run);
                }
                silenceIfFinished(voice_);
            }
        });
    }

    // The first unit alone, or with the Store of its gain loop, over a stretch within one
    // tick: in the lead's own loop while the voice sounds, then, once the voice-finished check
    // has silenced it, as a silent voice's units run.
    void runLeadLoop(const TickStretch& stretch, bool noteOn, const BlockTurn& turn) {
        BlockProgram& program = context_.program;
        OutputBlock* area = program.mixArea(turn.block);
        int lead = chain_.begin;
        VoiceHeader sounding = sampleHeader(voice_, noteOn);
        uint32_t silentFrom = stretch.first;
        if (sounding.note != 0) {
            const float* modAmount = fast_.gainLoop ? &program.engine.units[lead + 1].param[0] : nullptr;
            UnitRun run = program.unitRun(record_, lead, area, stretch.first, stretch.end, turn.set);
            silentFrom += kindOf(run.unit).runAsLead(run, sounding.releaseCount != 0, modAmount);
            silenceIfFinished(voice_);
        }
        writeHeadersUntilSilent(headers(turn), stretch.first, silentFrom, stretch.end, sounding);
        for (int i = lead; i < chain_.blockBegin() && silentFrom < stretch.end; ++i) {
            runUnit(program.unitRun(record_, i, area, silentFrom, stretch.end, turn.set));
        }
    }

    // A replayed piece's note handling: the NoteCodes, each sample's header as the kept render
    // had it (the voice sounding up to the sample it fell silent in), and the voice settled as
    // the voice-finished check left it there. The memo fills the rest.
    void replayNotes(const NoteMemo& memo, uint32_t begin, uint32_t end, const BlockTurn& turn) {
        uint32_t silentAt = replaySilentFrom(memo);
        forEachStretch(begin, end, turn, [&](const TickStretch& stretch, bool noteOn) {
            uint32_t offset = memo.offset + (stretch.first - begin);  // into the segment
            uint64_t silentFrom = silentAt > offset ? uint64_t{stretch.first} + (silentAt - offset) : stretch.first;
            uint32_t silent = static_cast<uint32_t>(std::min<uint64_t>(stretch.end, silentFrom));
            writeHeadersUntilSilent(headers(turn), stretch.first, silent, stretch.end, sampleHeader(voice_, noteOn));
            settleReplayedVoice(voice_, offset + (stretch.end - stretch.first), silentAt);
        });
    }

    // The block-run units the note memo covers, over samples [first, last): an early group
    // among them runs first, then the others in chain order.
    void runMemoUnits(uint32_t first, uint32_t last, const BlockTurn& turn) {
        if (!fast_.earlyInMemo) {
            runUnits(record_, chain_.blockBegin(), fast_.leadEnd, first, last, turn);
            return;
        }
        runUnits(record_, chain_.earlyBegin(), chain_.earlyEnd(), first, last, turn);
        runUnits(record_, chain_.blockBegin(), chain_.earlyBegin(), first, last, turn);
        runUnits(record_, chain_.earlyEnd(), fast_.leadEnd, first, last, turn);
    }

    const ChainPlan& chain_;
    const ChainFastPaths& fast_;
    VoiceRecord& voice_;
    std::vector<UnitRun> sampleRuns_;
};

}  // namespace

std::unique_ptr<StepJob> makeNotesStep(const Step& step, const StepContext& context) {
    return std::make_unique<NotesStep>(step, context);
}
