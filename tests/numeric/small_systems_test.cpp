#include "numeric/small_systems.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "support/spd_matrices.hpp"

namespace sf {
namespace {

bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same_values(const Matrix& a, const Matrix& b) {
  for (Index i = 0; i < a.size(); ++i)
    if (!same_value(a(i), b(i))) return false;
  return true;
}

// The LU path must be the very bits PartialPivLU gives, for the unblocked
// (c <= 16) and the blocked factorisation, for a system sitting in the corner
// of a larger buffer, and for a singular system.
TEST(InvertByLuInPlace, MatchesPartialPivLUBitForBit) {
  const int capacity = 70;
  std::mt19937_64 rng(1);
  std::normal_distribution<double> normal;
  Matrix buffer(capacity, capacity), V_buffer(capacity, capacity);
  for (int c : {1, 2, 3, 7, 16, 17, 33, 50, 64, 70}) {
    Matrix A(c, c);
    for (double& v : A.reshaped()) v = normal(rng);
    const Matrix want = Eigen::PartialPivLU<Matrix>(A).solve(Matrix::Identity(c, c));
    buffer.topLeftCorner(c, c) = A;
    auto V = V_buffer.topLeftCorner(c, c);
    invert_by_lu_in_place(buffer.topLeftCorner(c, c), V);
    const Matrix got = V;
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), sizeof(double) * c * c)) << "c = " << c;
    EXPECT_TRUE((got * A).isApprox(Matrix::Identity(c, c), 1e-8)) << "c = " << c;
  }
  Matrix singular = Matrix::Ones(3, 3);
  const Matrix want = Eigen::PartialPivLU<Matrix>(singular).solve(Matrix::Identity(3, 3));
  Matrix got(3, 3);
  invert_by_lu_in_place(singular, got);
  EXPECT_FALSE(got.allFinite());
  EXPECT_TRUE(same_values(got, want));
}

// The symmetric kernel on symmetric positive definite systems of every size
// up to 100, well and badly conditioned, each in the corner of a larger
// buffer. The bound is that of any backward-stable inverse: a Cholesky or
// L D L^T solve of column j gives the exact solution x_j of (A + dA_j) x_j =
// e_j with |dA_j| <= gamma(3c + 1) |R^T| |R| entry-wise, whose 2-norm is at
// most c gamma(3c + 1) ||A||_2 (its entries are at most sqrt(A(a,a) A(b,b))).
// The residual of column j is -dA_j x_j, so
//   ||A V - I||_F <= c gamma(3c + 1) ||A||_2 ||V||_F,
// whatever the processor's vector width or fused multiply-adds do.
TEST(InvertInPlace, SymmetricSystemsWithinTheBackwardErrorBound) {
  const int capacity = 100;
  const double unit_roundoff = std::numeric_limits<double>::epsilon() / 2;
  auto gamma = [&](double n) { return n * unit_roundoff / (1.0 - n * unit_roundoff); };
  std::mt19937_64 rng(2);
  Matrix buffer(capacity, capacity), V_buffer(capacity, capacity);
  double worst = 0.0;
  for (double condition : {1e2, 1e8, 1e13}) {
    for (int c = 1; c <= capacity; ++c) {
      const Matrix A = test::spd_matrix(c, condition, rng);
      buffer.topLeftCorner(c, c) = A;
      auto V = V_buffer.topLeftCorner(c, c);
      invert_in_place(buffer.topLeftCorner(c, c), V);
      const double norm_A =
          Eigen::SelfAdjointEigenSolver<Matrix>(A).eigenvalues().cwiseAbs().maxCoeff();
      const double bound = c * gamma(3.0 * c + 1.0) * norm_A * Matrix(V).norm();
      const double got = test::inverse_residual(A, V);
      EXPECT_LE(got, bound) << "c = " << c << ", condition " << condition;
      worst = std::max(worst, got / bound);
    }
  }
  RecordProperty("worst_residual_over_bound", std::to_string(worst));
}

TEST(InvertInPlace, OneByOneIsTheReciprocal) {
  for (double a : {1.0, 3.0, 1e-300, 7e250}) {
    Matrix A(1, 1), V(1, 1);
    A(0, 0) = a;
    invert_in_place(A, V);
    EXPECT_EQ(V(0, 0), 1.0 / a) << a;
  }
}

// Systems the factorisation without pivoting cannot take go the LU way and
// give its values: singular or non-finite ones give non-finite values (no
// exception, no abort), symmetric indefinite ones their inverse. `finite`
// tells which.
TEST(InvertInPlace, OtherSystemsGiveWhatPartialPivLUGives) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::mt19937_64 rng(3);
  Matrix indefinite = test::spd_matrix(20, 1e3, rng);
  indefinite(7, 7) = -indefinite(7, 7);
  struct Case {
    const char* name;
    Matrix A;
    bool finite;
  } cases[] = {
      {"ones", Matrix::Ones(3, 3), false},
      {"zero", Matrix::Zero(2, 2), false},
      {"zero row and column", (Matrix(3, 3) << 2, 0, 1, 0, 0, 0, 1, 0, 2).finished(), false},
      {"NaN below the diagonal", (Matrix(2, 2) << 2, 1, nan, 2).finished(), false},
      {"NaN above the diagonal", (Matrix(2, 2) << 2, nan, 1, 2).finished(), false},
      {"infinity above the diagonal", (Matrix(2, 2) << 2, inf, 1, 2).finished(), false},
      // LU pivots on the infinity, whose coupling then vanishes: finite values.
      {"minus infinity below the diagonal", (Matrix(2, 2) << 2, 1, -inf, 2).finished(), true},
      {"NaN on the diagonal", (Matrix(2, 2) << nan, 1, 1, 2).finished(), false},
      {"indefinite 2 x 2", (Matrix(2, 2) << 1, 2, 2, 1).finished(), true},
      {"indefinite 20 x 20", indefinite, true},
  };
  for (const Case& test_case : cases) {
    const Index c = test_case.A.rows();
    const Matrix want = Eigen::PartialPivLU<Matrix>(test_case.A).solve(Matrix::Identity(c, c));
    Matrix A = test_case.A, V(c, c);
    invert_in_place(A, V);
    EXPECT_EQ(V.allFinite(), test_case.finite) << test_case.name;
    EXPECT_TRUE(same_values(V, want)) << test_case.name << "\n" << V << "\nwant\n" << want;
  }
}

// Every entry is summed in fixed blocks of kItemsPerPartial items, each in
// ascending item order from 0, and the blocks' sums are added in ascending
// block order, across rounds too. The combine below is not commutative in
// its items, so any other grouping or order changes the sum; the result must
// be these bits on any thread count.
TEST(SolveItemsInBlocks, AccumulatesInFixedBlocksInAscendingOrder) {
  const int K = 1000;  // 8 MB partials: rounds of a few blocks
  auto active_for = [](int item, int k) { return (item + k) % 3 != 0 && k < 40; };
  auto combine = [](int item, double ma, double mb, double v, double old) {
    return old * 0.5 + (ma * mb + v) * (item + 1);
  };
  const int per_round = blocks_per_round(1 << 20, K);
  ASSERT_LT(per_round, 10);
  const int items = (2 * per_round + 1) * kItemsPerPartial + 17;  // a ragged last block
  Matrix want = Matrix::Zero(K, K);
  for (int first = 0; first < items; first += kItemsPerPartial) {
    Matrix partial = Matrix::Zero(K, K);
    for (int item = first; item < std::min(items, first + kItemsPerPartial); ++item)
      for (int ka = 0; ka < K; ++ka)
        for (int kb = 0; kb < K; ++kb)
          if (active_for(item, ka) && active_for(item, kb))
            partial(ka, kb) = combine(item, ka + item, kb + item, ka * 10 + kb, partial(ka, kb));
    want += partial;
  }

  const int saved = omp_get_max_threads();
  for (int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    Matrix got = Matrix::Zero(K, K);
    std::vector<int> solved(items, 0);
    solve_items_in_blocks(
        items, K, got,
        [&](int item, SystemScratch& scratch) {
          const int c = record_active_list(
              K, [&](int k) { return active_for(item, k); }, scratch);
          for (int a = 0; a < c; ++a) {
            const int ka = scratch.active[a];
            scratch.mean(a) = ka + item;
            for (int b = 0; b < c; ++b) scratch.V(a, b) = ka * 10 + scratch.active[b];
          }
          ++solved[item];
        },
        combine);
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), sizeof(double) * K * K))
        << threads << " threads";
    for (int item = 0; item < items; ++item) ASSERT_EQ(solved[item], 1) << item;
  }
  omp_set_num_threads(saved);
}

// A round holds about 40 MiB of partials whatever the thread count: every
// block of a bulk data set at K = 50, fewer with many components.
TEST(BlocksPerRound, FollowTheMemoryBoundNotTheThreads) {
  struct Case {
    int items, K, want;
  } cases[] = {
      {20000, 50, 625},  // 20 kB a partial: every block
      {300, 50, 10},     // never more than the blocks
      {20000, 1000, 5},  // 8 MB a partial
      {20000, 4000, 1},  // beyond the bound: one block at a time
      {1, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(blocks_per_round(c.items, c.K), c.want) << c.items << " items, K = " << c.K;
}

}  // namespace
}  // namespace sf
