#include "app/run_mode.h"

#include <gtest/gtest.h>

TEST(RunMode, placeholder) { EXPECT_EQ(chooseMode(1, nullptr), RunMode::Live); }
