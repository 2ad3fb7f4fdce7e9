#include "inference/noise_update.hpp"

#include <gtest/gtest.h>

#include "support/make_state.hpp"

namespace sf {
namespace {

using test::make_state;

TEST(NoiseUpdate, WorkedExample) {
  ModelState s = make_state(1, 2, 1);
  s.Y << 1.0, -1.0;
  s.LAM << 0.5;
  s.EX << 1.0, -1.0;
  s.EXX << 2.5;
  noise_update(s);
  EXPECT_EQ(s.PSI(0), 21.0 / 32.0);
  EXPECT_EQ(s.PSI_INV(0), 32.0 / 21.0);
}

TEST(NoiseUpdate, ExactFitGivesTheFloorOfTheVariance) {
  const int N = 8;
  ModelState s = make_state(2, N, 1);
  for (int n = 0; n < N; ++n) s.EX(0, n) = (n % 3 == 0) ? 1.0 : -1.0;
  s.LAM << 1.0, 0.5;
  s.Y = s.LAM * s.EX;
  s.EXX = s.EX * s.EX.transpose();  // no posterior spread: S_g = 0
  noise_update(s);
  for (int g = 0; g < 2; ++g) {
    EXPECT_EQ(s.PSI(g), 2.0 / (N + 2)) << g;
    EXPECT_EQ(s.PSI_INV(g), 1.0 / s.PSI(g)) << g;
  }
}

TEST(NoiseUpdate, WithoutLoadingsTheVarianceIsTheDataSumOfSquares) {
  for (int K : {0, 2}) {
    ModelState s = make_state(2, 2, K);
    s.Y << 1.0, -1.0, 3.0, 0.0;
    s.EX.setConstant(4.0);
    s.EXX.setConstant(9.0);
    noise_update(s);
    EXPECT_EQ(s.PSI(0), 1.0) << K;
    EXPECT_EQ(s.PSI(1), (1.0 + 0.5 * 9.0) / 2.0) << K;
  }
}

}  // namespace
}  // namespace sf
