// The tune's clock: samples, ticks, patterns, as the note sequence is laid out.
#pragma once

#include <cstdint>

constexpr uint32_t kSampleRate = 44100;
constexpr uint32_t kSamplesPerTick = 3758;
constexpr uint32_t kTicksPerPattern = 16;
constexpr uint32_t kPatternsPerTrack = 156;
constexpr uint32_t kTotalTicks = kPatternsPerTrack * kTicksPerPattern;  // 2,496
constexpr uint32_t kTotalFrames = kTotalTicks * kSamplesPerTick;        // 9,379,968
constexpr uint32_t kChannels = 2;
