// The reference digests of the whole render, as shipped beside the project.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "song/timing.h"

using Digests = std::map<std::string, std::string>;

// Name (for example "buffer.f32" or "buffer.f32:second:7") to hex digest. Empty when the
// file cannot be read.
Digests referenceDigests(const std::string& file = "digests.sha256");

// Besides the whole, every stream has a digest per second of kSampleRate frames; the last
// second holds the frames that remain.
constexpr int kDigestSeconds = (kTotalFrames + kSampleRate - 1) / kSampleRate;  // 213

uint32_t secondBegin(int second);  // first frame of the second
uint32_t secondEnd(int second);    // one past its last frame

// "name:second:S", the key of one second's digest.
std::string secondDigestName(const std::string& name, int second);

// "second S (frames A to B)", for failure messages.
std::string describeSecond(int second);

// The first second of data (bytesPerFrame bytes for each of kTotalFrames frames) whose digest
// differs from the reference "name:second:S"; -1 when every second matches.
int firstDifferingSecond(const void* data, size_t bytesPerFrame, const Digests& digests,
                         const std::string& name);

// The instruments' peaks over the tune's first blocks, as first-peaks.txt has them: block
// after block, instrument after instrument. Empty when the file cannot be read.
std::vector<float> referenceFirstPeaks();
