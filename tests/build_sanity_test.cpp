#include <gtest/gtest.h>

// The calc loops rely on every multiply and add rounding to single precision
// on its own; a build that contracts them into fused multiply-adds fails here.
TEST(BuildFlags, MultiplyThenAddRoundsEachStep) {
  volatile float a = 1.0f + 0x1p-12f;
  volatile float c = -(1.0f + 0x1p-11f);
  float sum = a * a + c;  // exact product has a 2^-24 tail that must be rounded away
  EXPECT_EQ(sum, 0.0f);
}
