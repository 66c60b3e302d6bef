// The program of a block render: what the plan decided, as the units and steps take it. Each
// unit's wiring (its feeds, the arrays it writes for others, its partners), each chain's
// stack rows and headers for every buffer set, and the mix ring of the instruments'
// OutputBlocks. Built from the plan before the workers start, in zeroed memory, and owned by
// the render: the engine is left as it was made.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/blocks/fast_paths.h"
#include "engine/blocks/render_plan.h"
#include "engine/blocks/zeroed.h"
#include "engine/engine.h"

// A chain's stack and header for every sample of a block.
struct ChainBuffers {
    double* stack;  // the rows its units reach, kBlockFrames values each
    VoiceHeader* header;
};

struct BlockProgram {
    BlockProgram(Engine& engine, const RenderPlan& plan, const FastPaths& fast)
        : engine(engine), plan(plan), fast(fast) {}

    Engine& engine;
    const RenderPlan& plan;
    const FastPaths& fast;
    int bufferSets = 1;
    uint32_t mixRingBlocks = 0;
    VectorPath vectorPath = VectorPath::kPortable;  // every unit's
    InstrumentSet mutedInstruments = 0;             // RenderOptions::mutedInstruments
    UnitWiring* wiring = nullptr;  // by index into Engine::units
    std::vector<bool> runByPartner;  // units an earlier unit of their chain runs
    ChainBuffers chains[kVoiceCount][kBufferSets] = {};
    // Every record's OutputBlock at every sample of the last few blocks: a block's area holds
    // record 0's for every frame, then record 1's, and so on. Zeroed, as the global chain
    // reads a record without an Out as silence.
    OutputBlock* mix = nullptr;
    // The sums of the mix formed on the way (FastPaths::mixAdders), each sample's
    // kMixSumValues, for each set; null where the global chain sums the mix itself.
    double* runningMix[kBufferSets] = {};
    // Per record whose notes step computes the waveform of the unit after its memo's prefix
    // (ChainFastPaths::memoWaveform): that run of the unit, on a record of its own
    // (only the unit's slot is used, so that it and the unit's own run over the block, a few
    // blocks behind, never share a field) and with a wiring of its own, without feeds (the
    // waveform takes none); and its slot after the block, for each set.
    VoiceRecord* waveformVoice[kVoiceCount] = {};
    UnitWiring* waveformWiring[kVoiceCount] = {};
    UnitSlot* waveformState[kVoiceCount] = {};
    ZeroedArrays memory;

    OutputBlock* mixArea(uint32_t block) const {
        return &mix[(block % mixRingBlocks) * kBlockFrames * kVoiceCount];
    }

    // Unit `unit` of `record` over samples [first, end) of a block, with its block's data.
    UnitRun unitRun(int record, int unit, OutputBlock* area, uint32_t first, uint32_t end, int set) const {
        const ChainBuffers& buffers = chains[record][set];
        return UnitRun{engine.record(record),
                       engine.units[unit],
                       wiring[unit],
                       {buffers.stack, kBlockFrames},
                       buffers.header,
                       area + record * kBlockFrames,
                       {area, kBlockFrames},
                       engine.noiseState,
                       first,
                       end,
                       set};
    }

    // The notes step's run of the record's memo waveform unit over samples [first, end).
    UnitRun waveformRun(int record, uint32_t first, uint32_t end, int set) const {
        const ChainBuffers& buffers = chains[record][set];
        return UnitRun{*waveformVoice[record],
                       engine.units[fast.chains[record].memoWaveform],
                       *waveformWiring[record],
                       {buffers.stack, kBlockFrames},
                       buffers.header,
                       nullptr,
                       {nullptr, kBlockFrames},
                       engine.noiseState,
                       first,
                       end,
                       set};
    }
};

// Builds the program of a plan that runs blocks, with bufferSets sets of block data and a mix
// ring of mixRingBlocks blocks. Throws std::bad_alloc when the system refuses the memory.
void buildBlockProgram(BlockProgram& program);
