/*
 * Reads the reference files in CONFORMANCE_DIR and finds the first second of a stream whose digest
 * does not match. The frames are cut into seconds, and each cut is hashed and looked up under a
 * key made of the stream's name and the second.
 */
#include "tests/support/conformance.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "tests/support/sha256.h"

Digests referenceDigests(const std::string& file) {
    Digests digests;
    // A file that does not open fails the first read, which leaves the map empty. A name that
    // comes twice keeps its last digest.
    std::ifstream in(std::string(CONFORMANCE_DIR) + "/" + file);
    std::string digest, name;
    while (in >> digest >> name) digests[name] = digest;
    return digests;
}

uint32_t secondBegin(int second) { return second * kSampleRate; }

// The minimum matters for the last second, 212, which ends at kTotalFrames rather than at a full
// second.
uint32_t secondEnd(int second) { return std::min(secondBegin(second + 1), kTotalFrames); }

std::string secondDigestName(const std::string& name, int second) {
    return name + ":second:" + std::to_string(second);
}

std::string describeSecond(int second) {
    return "second " + std::to_string(second) + " (frames " + std::to_string(secondBegin(second)) +
           " to " + std::to_string(secondEnd(second) - 1) + ")";
}

int firstDifferingSecond(const void* data, size_t bytesPerFrame, const Digests& digests,
                         const std::string& name) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (int second = 0; second < kDigestSeconds; ++second) {
        size_t begin = secondBegin(second) * bytesPerFrame;
        size_t size = secondEnd(second) * bytesPerFrame - begin;
        auto reference = digests.find(secondDigestName(name, second));
        // A missing reference counts as a difference, so an empty map gives 0 and not the -1 of a
        // full match.
        if (reference == digests.end() || sha256Hex(bytes + begin, size) != reference->second) {
            return second;
        }
    }
    return -1;
}

std::vector<float> referenceFirstPeaks() {
    std::vector<float> peaks;
    std::ifstream in(std::string(CONFORMANCE_DIR) + "/first-peaks.txt");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string block, bits;
        // The first field labels the block and is dropped. The others are the peaks' bits in hex:
        // 3f800000 becomes 1.0.
        fields >> block;
        while (fields >> bits) peaks.push_back(std::bit_cast<float>(static_cast<uint32_t>(std::stoul(bits, nullptr, 16))));
    }
    return peaks;
}
