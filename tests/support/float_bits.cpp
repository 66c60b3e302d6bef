/*
 * Compares two floating-point numbers by their bit patterns and, when they differ, reports both as
 * decimal and hex. Both sameBits overloads go through one template, whose constants choose the
 * digits for the width.
 */
#include "tests/support/float_bits.h"

#include <bit>
#include <cstdio>

uint32_t bitsOf(float value) { return std::bit_cast<uint32_t>(value); }
uint64_t bitsOf(double value) { return std::bit_cast<uint64_t>(value); }

namespace {

// A value with enough digits to tell neighbours apart, and its bit pattern.
std::string describe(double value, uint64_t bits, int digits, int hexDigits) {
    char text[96];
    std::snprintf(text, sizeof text, "%.*g (0x%0*llx)", digits, value, hexDigits,
                  static_cast<unsigned long long>(bits));
    return text;
}

template <typename Float>
testing::AssertionResult compareBits(Float actual, Float expected) {
    constexpr bool kSingle = sizeof(Float) == 4;
    // Nine significant digits identify every float and seventeen every double, so different finite
    // values never print alike.
    constexpr int kDigits = kSingle ? 9 : 17;
    constexpr int kHexDigits = kSingle ? 8 : 16;
    // Integer equality lets two NaNs with the same bits pass, which == on the values would reject.
    if (bitsOf(actual) == bitsOf(expected)) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << (kSingle ? "float " : "double ")
           << describe(actual, bitsOf(actual), kDigits, kHexDigits) << " where "
           << describe(expected, bitsOf(expected), kDigits, kHexDigits) << " was expected";
}

}  // namespace

testing::AssertionResult sameBits(float actual, float expected) {
    return compareBits(actual, expected);
}

testing::AssertionResult sameBits(double actual, double expected) {
    return compareBits(actual, expected);
}
