// Floats compared as their bit patterns, the way the engine's results are specified: the
// same value rounded at a different step differs in the last bits, and so does -0.0 from 0.0.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

uint32_t bitsOf(float value);
uint64_t bitsOf(double value);

// For EXPECT_TRUE / ASSERT_TRUE. There is deliberately no mixed float/double form: a call
// that mixes them does not compile, so every comparison says at which width it is made.
testing::AssertionResult sameBits(float actual, float expected);
testing::AssertionResult sameBits(double actual, double expected);
