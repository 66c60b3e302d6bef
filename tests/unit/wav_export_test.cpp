// The WAV file's fixed header and the conversion of float samples to 16-bit PCM.
#include "app/wav_export.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(WavHeader, isThe44BytesOfACompleteFile) {
    const uint8_t expected[kWavHeaderBytes] = {
        'R',  'I',  'F',  'F',  0x24, 0x82, 0x3C, 0x02,  // RIFF, 37,519,908
        'W',  'A',  'V',  'E',  'f',  'm',  't',  ' ',   // WAVE, fmt
        0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00,  // 16, PCM, 2 channels
        0x44, 0xAC, 0x00, 0x00, 0x10, 0xB1, 0x02, 0x00,  // 44,100 Hz, 176,400 bytes/s
        0x04, 0x00, 0x10, 0x00, 'd',  'a',  't',  'a',   // 4 bytes/frame, 16 bits, data
        0x00, 0x82, 0x3C, 0x02,                          // 37,519,872
    };
    auto header = wavHeader();
    for (int i = 0; i < kWavHeaderBytes; ++i) EXPECT_EQ(header[i], expected[i]) << "byte " << i;
}

// v * 32767 truncated toward zero, then limited to [-32767, 32767]: -32768 never appears.
TEST(ToPcm16, truncatesTowardZeroAndLimitsToPlusMinus32767) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float sample;
        int16_t pcm;
    } cases[] = {
        {0.0f, 0},
        {1.0f, 32767},
        {-1.0f, -32767},
        {0.5f, 16383},     // 16383.5
        {-0.5f, -16383},   // -16383.5
        {0.75f, 24575},    // 24575.25
        {-0.75f, -24575},
        {-1e-6f, 0},                  // a tiny negative value is 0, not -1
        {-1.0f / 32768.0f, 0},        // just below one step
        {-2.0f / 32767.0f, -1},       // 1.99999... steps
        {std::nextafter(1.0f, 0.0f), 32766},
        {1.5f, 32767},
        {-1.5f, -32767},
        {std::nextafter(-1.0f, -2.0f), -32767},
        {inf, 32767},
        {-inf, -32767},
        {std::numeric_limits<float>::max(), 32767},
        {-std::numeric_limits<float>::max(), -32767},
        {std::numeric_limits<float>::quiet_NaN(), 32767},
    };
    for (const auto& c : cases) EXPECT_EQ(toPcm16(c.sample), c.pcm) << c.sample;
}

}  // namespace
