#include "inference/noise_update.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "support/make_state.hpp"

namespace sf {
namespace {

using test::make_state;

// The noise variance of every gene exactly as the model states it: row dot
// products over the samples in ascending order, then the three sums.
Vector plain_noise_variances(const ModelState& s) {
  const Matrix fitted = s.LAM * s.EX;
  const double scale = 1.0 / (0.5 * static_cast<double>(s.N) + 1.0);
  Vector psi(s.G);
  for (int g = 0; g < s.G; ++g) {
    const double s1 = s.Y.row(g).dot(s.Y.row(g));
    const double s2 = (-2.0) * fitted.row(g).dot(s.Y.row(g)) + s1;
    const Matrix lam_exx = s.LAM.row(g) * s.EXX;
    const double s3 = lam_exx.row(0).dot(s.LAM.row(g));
    psi(g) = ((s3 + s2) * 0.5 + 1.0) * scale;
  }
  return psi;
}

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

// Several gene blocks, the last one short, and entries that are exactly zero
// or negative zero: the blocked sweep gives the very bits of the row sums.
TEST(NoiseUpdate, BlockedSumsGiveTheBitsOfTheRowDotProducts) {
  ModelState s = make_state(700, 37, 6);
  test::randomise_state(s, 11, 0.3);
  s.Y.row(5).setZero();
  s.Y(6, 0) = -0.0;
  s.LAM.row(7).setZero();
  const Vector expected = plain_noise_variances(s);
  noise_update(s);
  for (int g = 0; g < s.G; ++g) {
    ASSERT_EQ(std::memcmp(&s.PSI(g), &expected(g), sizeof(double)), 0)
        << "gene " << g << ": " << s.PSI(g) << " against " << expected(g);
  }
}

}  // namespace
}  // namespace sf
