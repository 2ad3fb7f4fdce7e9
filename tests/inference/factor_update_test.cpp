/*
 * Tests factor_update on small states. One test solves a one-component system by hand from the
 * inputs; others set chosen THETA_X entries to 0 or NaN and check that the matching entries of EX
 * and EXX are exactly 0 and that unused inputs have no effect. The call changes the state in
 * place, so the hand-computed coefficient is taken before it.
 */
#include "inference/factor_update.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/make_state.hpp"

namespace sf {
namespace {

using test::make_state;

// K = 4, N = 6 with a pattern of switched-off entries:
//   sample 0: nothing active;  samples 1, 3, 5: {0, 1};  samples 2, 4: {1, 2};
//   component 3 is off everywhere; THETA_X(2,3) is NaN, which must act as 0.
// Components 0 and 2 are never active together.
ModelState patterned_state() {
  ModelState s = make_state(5, 6, 4);
  test::randomise_state(s, 3, 0.0);
  s.THETA_X.col(0).setZero();
  s.THETA_X.row(3).setZero();
  for (int n : {1, 3, 5}) s.THETA_X(2, n) = 0.0;
  for (int n : {2, 4}) s.THETA_X(0, n) = 0.0;
  // Written after the loops, because the first one sets this same entry to 0.
  s.THETA_X(2, 3) = std::nan("");
  return s;
}

TEST(FactorUpdate, OneActiveComponentIsAScalarSystem) {
  ModelState s = make_state(3, 2, 3);
  test::randomise_state(s, 5, 0.0);
  s.THETA_X.col(0) << 0.0, 0.7, 0.0;
  s.THETA_X.col(1).setZero();
  const int k = 1;
  // The scalar system's coefficient: the data term plus both prior precisions, each weighted by
  // its O. With one active component, EX is simply LAM_PSI_Y / d and the posterior variance is 1 /
  // d.
  const double d = s.LAM_PSI_LAM(k, k) + s.O(0, k) / s.THETA_X(k, 0) + s.O(1, k) / s.PHI_X(k);
  factor_update(s);

  // LAM_PSI_Y(k,n) = sum_g (LAM(g,k) * PSI_INV(g)) * Y(g,n).
  double rhs = 0.0;
  for (int g = 0; g < s.G; ++g) rhs += s.LAM(g, k) * s.PSI_INV(g) * s.Y(g, 0);
  EXPECT_NEAR(s.LAM_PSI_Y(k, 0), rhs, 1e-14);
  EXPECT_DOUBLE_EQ(s.EX(k, 0), s.LAM_PSI_Y(k, 0) / d);
  EXPECT_EQ(s.EX(0, 0), 0.0);
  EXPECT_EQ(s.EX(2, 0), 0.0);
  EXPECT_TRUE((s.EX.col(1).array() == 0.0).all());
  Matrix want = Matrix::Zero(3, 3);
  // Sample 1 has nothing active, so sample 0 alone supplies the sum: squared mean plus variance.
  want(k, k) = s.EX(k, 0) * s.EX(k, 0) + 1.0 / d;
  EXPECT_TRUE(s.EXX.isApprox(want, 1e-14)) << s.EXX;
  EXPECT_EQ((s.EXX.array() != 0.0).count(), 1);
}

TEST(FactorUpdate, SwitchedOffEntriesStayOutOfTheSystems) {
  ModelState s = patterned_state();
  factor_update(s);
  EXPECT_TRUE((s.EX.col(0).array() == 0.0).all()) << "empty sample";
  EXPECT_TRUE((s.EX.row(3).array() == 0.0).all()) << "component off everywhere";
  EXPECT_TRUE((s.EXX.row(3).array() == 0.0).all());
  EXPECT_TRUE((s.EXX.col(3).array() == 0.0).all());
  EXPECT_EQ(s.EXX(0, 2), 0.0) << "never active together";
  EXPECT_EQ(s.EXX(2, 0), 0.0);
  EXPECT_EQ(s.EX(2, 3), 0.0) << "NaN variance";
  for (int n = 1; n < 6; ++n) EXPECT_NE(s.EX(1, n), 0.0) << n;
  EXPECT_GT(s.EXX(1, 1), 0.0);

  // A NaN variance gives exactly what an exact 0 gives.
  ModelState zero = patterned_state();
  zero.THETA_X(2, 3) = 0.0;
  factor_update(zero);
  EXPECT_EQ(s.EX, zero.EX);
  EXPECT_EQ(s.EXX, zero.EXX);
}

TEST(FactorUpdate, ResultIgnoresOldEXXAndInactiveMoments) {
  ModelState a = patterned_state();
  ModelState b = patterned_state();
  // EXX is purely an output here: values left from an earlier call must not leak into the new sum.
  b.EXX.setConstant(123.0);
  b.LAM_PSI_LAM(3, 3) = 55.0;  // component 3 is never active
  b.LAM_PSI_LAM(0, 3) = b.LAM_PSI_LAM(3, 0) = -4.0;
  factor_update(a);
  factor_update(b);
  EXPECT_EQ(a.EX, b.EX);
  EXPECT_EQ(a.EXX, b.EXX);
}

TEST(FactorUpdate, NoComponentsLeavesEmptyShapes) {
  ModelState s = make_state(4, 3, 0);
  s.Y.setOnes();
  factor_update(s);
  EXPECT_EQ(s.LAM_PSI_Y.rows(), 0);
  EXPECT_EQ(s.LAM_PSI_Y.cols(), 3);
  EXPECT_EQ(s.EX.rows(), 0);
  EXPECT_EQ(s.EX.cols(), 3);
  EXPECT_EQ(s.EXX.size(), 0);
}

}  // namespace
}  // namespace sf
