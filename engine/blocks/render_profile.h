// Where a block render's time went, for the benchmark's profile, and the labels of its lines.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <vector>

#include "song/voice.h"

// What one chain's memo did over a render.
struct NoteMemoCounts {
    uint32_t segments = 0;  // note segments met
    uint32_t replayedSegments = 0;
    uint64_t frames = 0;  // frames in those segments
    uint64_t replayedFrames = 0;
    uint32_t evictions = 0;  // kept segments dropped for a new one
    size_t peakBytes = 0;    // of kept segments at once
};

// Where a block render's time went, for the benchmark's profile: filled when a caller hands
// one over (a render sample by sample fills nothing). Timing costs two clock reads a step and
// block, and two a unit and block.
struct RenderProfile {
    struct StepTime {
        const char* label;  // its kind's, as the schedule names it (Step::label)
        int record;
        int unitBegin;     // its units, [unitBegin, unitEnd) of Engine::units
        int unitEnd;
        int worker;
        double seconds;    // running, without the waits
        // The same, per window of kProfileWindowBlocks blocks: a step runs its blocks one
        // after another, so in each window the render takes at least its costliest step's time.
        std::vector<double> windowSeconds;
    };
    static constexpr uint32_t kProfileWindowBlocks = 64;
    std::vector<StepTime> steps;
    std::vector<double> unitSeconds;  // by index into Engine::units; units run over blocks
    std::vector<double> workerBusy;   // seconds per worker
    std::vector<double> workerWaiting;
    // The waiting by what it waited for: room in the mix ring, the step's inputs, the readers
    // of the buffer set it writes, the step's block before that another worker ran, and the
    // others at a change of schedule.
    enum Wait { kMixRing, kInputs, kReaders, kElsewhere, kNewSchedule, kWaits };
    std::vector<std::array<double, kWaits>> workerWaitingFor;
    NoteMemoCounts memo[kVoiceCount];  // per record; zero where no memo ran
    std::vector<uint64_t> workerSleeps;  // waits per worker for work not yet done
    std::vector<uint64_t> workerTaken;   // blocks per worker of other workers' steps
};
