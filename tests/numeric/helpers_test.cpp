/*
 * Pins small numeric helpers: two log densities at ordinary and degenerate inputs, the entry-wise
 * reciprocal of a diagonal, and the gather and scatter of selected matrix entries. Gathered values
 * are scattered back, so a round trip has to restore the matrix.
 */
#include "numeric/helpers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/constants.hpp"

namespace sf {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// log Gamma(1/2), which is log(pi) / 2.
constexpr double kLogGammaHalf = 0.5723649429247001;

TEST(LogDensities, PinnedValues) {
  // The third argument of log_norm is a variance: x = 2 with variance 4 gives -4 / 8 = -0.5 before
  // the normalising terms.
  struct Case {
    double got, want;
  } cases[] = {
      {log_norm(0, 0, 0), kInf},
      {log_norm(5, 0, 0), kInf},
      {log_norm(1, 0, std::nan("")), kInf},
      {log_norm(0, 0, 1), kNegHalfLogTwoPi},
      {log_norm(1, 0, 1), -0.5 + kNegHalfLogTwoPi},
      {log_norm(2, 0, 4), -0.5 + kNegHalfLogTwoPi - 0.5 * std::log(4.0)},
      {log_gamma(1, 1, 1), -1.0},
      {log_gamma(0, 0.5, 1), kInf},
      {log_gamma(0, 0.5, 3.7), kInf},
      {log_gamma(1, 0.5, 1), -1.0 - kLogGammaHalf},
  };
  // Infinities need ==, since inf - inf is NaN and fails every tolerance.
  for (const auto& c : cases) {
    if (std::isinf(c.want))
      EXPECT_EQ(c.got, c.want);
    else
      EXPECT_NEAR(c.got, c.want, 1e-15);
  }
  EXPECT_TRUE(std::isnan(log_norm(1, 0, -1)));
  EXPECT_TRUE(std::isnan(log_gamma(-1, 0.5, 1)));
}

TEST(InvPsi, InvertsTheDiagonalOnly) {
  Vector src(3), dst(3);
  src << 2, 4, 0.5;
  dst << 9, 9, 9;
  inv_psi(src, dst, 3);
  EXPECT_EQ(dst, (Vector(3) << 0.5, 0.25, 2).finished());
  inv_psi(src, dst, 0);  // n <= 0 writes nothing
  EXPECT_EQ(dst(0), 0.5);
  Vector zero = Vector::Zero(1), out(1);
  inv_psi(zero, out, 1);
  EXPECT_EQ(out(0), kInf);
}

TEST(GatherScatter, RoundTripLeavesMatrixUnchanged) {
  Matrix full(3, 4);
  full << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12;
  const Matrix original = full;
  const std::vector<int> idx = {0, 2, 3};

  Matrix row(1, 3);
  cpy_row_matrix(row, full, idx, 3, 1);
  EXPECT_EQ(row, (Matrix(1, 3) << 5, 7, 8).finished());
  cpy_row_matrix_bak(full, row, idx, 3, 1);
  EXPECT_EQ(full, original);

  Matrix col(3, 1);
  // Out of order on purpose: the gathered column follows the list, so entry (2, 3) = 12 comes
  // before (0, 3) = 4.
  const std::vector<int> ridx = {2, 0};
  cpy_col_matrix(col, full, ridx, 2, 0, 3);
  EXPECT_EQ(col(0, 0), 12);
  EXPECT_EQ(col(1, 0), 4);
  // The destination column precedes the source column in both directions, hence 0, 3 above and 3,
  // 0 here.
  cpy_col_matrix_bak(full, col, ridx, 2, 3, 0);
  EXPECT_EQ(full, original);

  // A scatter touches only the selected entries.
  Matrix target = Matrix::Constant(3, 4, -1);
  cpy_col_matrix_bak(target, col, ridx, 2, 1, 0);
  EXPECT_EQ(target(2, 1), 12);
  EXPECT_EQ(target(0, 1), 4);
  EXPECT_EQ(target(1, 1), -1);
  // Twelve entries less the two written.
  EXPECT_EQ((target.array() == -1).count(), 10);
  cpy_row_matrix_bak(target, row, idx, 0, 0);  // count 0 writes nothing
  EXPECT_EQ((target.array() == -1).count(), 10);
}

}  // namespace
}  // namespace sf
