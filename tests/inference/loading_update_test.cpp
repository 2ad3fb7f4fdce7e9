/*
 * Checks that loading_update computes LAM and LAM_PSI_LAM from the active loadings alone. A single
 * active loading is compared with a scalar solution worked out from the inputs, while patterns of
 * 0 and NaN in THETA check that switched-off loadings stay exactly 0. Two states that differ only
 * in values the update must ignore have to give identical results, and K = 0 has to keep valid
 * empty shapes.
 */
#include "inference/loading_update.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/make_state.hpp"

namespace sf {
namespace {

using test::make_state;

// G = 6, K = 4 with a pattern of switched-off loadings:
//   gene 0: nothing active;  genes 1, 3, 5: {0, 1};  genes 2, 4: {1, 2};
//   component 3 is off everywhere; THETA(3,2) is NaN, which must act as 0.
// Components 0 and 2 are never active together.
ModelState patterned_state() {
  ModelState s = make_state(6, 5, 4);
  test::randomise_state(s, 4, 0.0);
  // EXX is rebuilt to match the random EX; the added identity makes it positive definite, like
  // second moments that include some posterior spread.
  s.EXX = s.EX * s.EX.transpose() + Matrix::Identity(4, 4);
  s.THETA.row(0).setZero();
  s.THETA.col(3).setZero();
  for (int g : {1, 3, 5}) s.THETA(g, 2) = 0.0;
  for (int g : {2, 4}) s.THETA(g, 0) = 0.0;
  // Must follow the loop over genes 1, 3 and 5, which would otherwise overwrite the NaN with 0.
  s.THETA(3, 2) = std::nan("");
  return s;
}

TEST(LoadingUpdate, OneActiveComponentIsAScalarSystem) {
  ModelState s = make_state(2, 4, 3);
  test::randomise_state(s, 6, 0.0);
  s.EXX = s.EX * s.EX.transpose();
  s.THETA.row(0) << 0.0, 0.0, 1.3;
  s.THETA.row(1).setZero();
  const int g = 0, k = 2;
  const double w = s.PSI_INV(g);
  // PSI_INV(g) scales the data term only; the two prior terms, weighted by Z, are added unscaled.
  const double d = w * s.EXX(k, k) + s.Z(0, k) / s.THETA(g, k) + s.Z(1, k) / s.PHI(k);
  loading_update(s);

  // PSI_Y_EX(g,k) = sum_n (PSI_INV(g) * Y(g,n)) * EX(k,n).
  double rhs = 0.0;
  for (int n = 0; n < s.N; ++n) rhs += w * s.Y(g, n) * s.EX(k, n);
  EXPECT_NEAR(s.PSI_Y_EX(g, k), rhs, 1e-14);
  EXPECT_DOUBLE_EQ(s.LAM(g, k), s.PSI_Y_EX(g, k) / d);
  EXPECT_EQ(s.LAM(g, 0), 0.0);
  EXPECT_EQ(s.LAM(g, 1), 0.0);
  EXPECT_TRUE((s.LAM.row(1).array() == 0.0).all());
  Matrix want = Matrix::Zero(3, 3);
  // Gene 1 is switched off, so gene 0 alone contributes its squared loading plus the variance 1 /
  // d, weighted by its noise precision.
  want(k, k) = w * (s.LAM(g, k) * s.LAM(g, k) + 1.0 / d);
  EXPECT_TRUE(s.LAM_PSI_LAM.isApprox(want, 1e-14)) << s.LAM_PSI_LAM;
  EXPECT_EQ((s.LAM_PSI_LAM.array() != 0.0).count(), 1);
}

TEST(LoadingUpdate, SwitchedOffEntriesStayOutOfTheSystems) {
  ModelState s = patterned_state();
  loading_update(s);
  EXPECT_TRUE((s.LAM.row(0).array() == 0.0).all()) << "empty gene";
  EXPECT_TRUE((s.LAM.col(3).array() == 0.0).all()) << "component off everywhere";
  EXPECT_TRUE((s.LAM_PSI_LAM.row(3).array() == 0.0).all());
  EXPECT_TRUE((s.LAM_PSI_LAM.col(3).array() == 0.0).all());
  EXPECT_EQ(s.LAM_PSI_LAM(0, 2), 0.0) << "never active together";
  EXPECT_EQ(s.LAM_PSI_LAM(2, 0), 0.0);
  EXPECT_EQ(s.LAM(3, 2), 0.0) << "NaN variance";
  for (int g = 1; g < 6; ++g) EXPECT_NE(s.LAM(g, 1), 0.0) << g;

  ModelState zero = patterned_state();
  zero.THETA(3, 2) = 0.0;
  loading_update(zero);
  EXPECT_EQ(s.LAM, zero.LAM);
  EXPECT_EQ(s.LAM_PSI_LAM, zero.LAM_PSI_LAM);
}

TEST(LoadingUpdate, ResultIgnoresOldMomentAndInactiveFactorMoments) {
  ModelState a = patterned_state();
  ModelState b = patterned_state();
  b.LAM_PSI_LAM.setConstant(-9.0);
  b.EXX(3, 3) = 77.0;  // component 3 is never active
  b.EXX(1, 3) = b.EXX(3, 1) = 2.0;
  loading_update(a);
  loading_update(b);
  EXPECT_EQ(a.LAM, b.LAM);
  EXPECT_EQ(a.LAM_PSI_LAM, b.LAM_PSI_LAM);
}

TEST(LoadingUpdate, NoComponentsLeavesEmptyShapes) {
  ModelState s = make_state(4, 3, 0);
  s.Y.setOnes();
  loading_update(s);
  EXPECT_EQ(s.PSI_Y_EX.rows(), 4);
  EXPECT_EQ(s.PSI_Y_EX.cols(), 0);
  EXPECT_EQ(s.LAM.rows(), 4);
  EXPECT_EQ(s.LAM.cols(), 0);
  EXPECT_EQ(s.LAM_PSI_LAM.size(), 0);
}

}  // namespace
}  // namespace sf
