#include "numeric/small_systems.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <Eigen/LU>
#include <cmath>
#include <cstring>
#include <random>

namespace sf {
namespace {

// The in-place inverse must be the very bits PartialPivLU gives, for the
// unblocked (c <= 16) and the blocked factorisation, for a system sitting in
// the corner of a larger buffer, and for a singular system.
TEST(InvertInPlace, MatchesPartialPivLUBitForBit) {
  const int capacity = 70;
  std::mt19937_64 rng(1);
  std::normal_distribution<double> normal;
  Matrix buffer(capacity, capacity), V_buffer(capacity, capacity);
  Eigen::VectorXi swaps(capacity);
  for (int c : {1, 2, 3, 7, 16, 17, 33, 50, 64, 70}) {
    Matrix A(c, c);
    for (double& v : A.reshaped()) v = normal(rng);
    const Matrix want = Eigen::PartialPivLU<Matrix>(A).solve(Matrix::Identity(c, c));
    buffer.topLeftCorner(c, c) = A;
    auto V = V_buffer.topLeftCorner(c, c);
    invert_in_place(buffer.topLeftCorner(c, c), V, swaps.data());
    const Matrix got = V;
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), sizeof(double) * c * c)) << "c = " << c;
    EXPECT_TRUE((got * A).isApprox(Matrix::Identity(c, c), 1e-8)) << "c = " << c;
  }
  Matrix singular = Matrix::Ones(3, 3);
  const Matrix want = Eigen::PartialPivLU<Matrix>(singular).solve(Matrix::Identity(3, 3));
  Matrix got(3, 3);
  invert_in_place(singular, got, swaps.data());
  EXPECT_FALSE(got.allFinite());
  for (Index i = 0; i < 9; ++i)
    EXPECT_TRUE(got(i) == want(i) || (std::isnan(got(i)) && std::isnan(want(i)))) << i;
}

// Every entry's sum must run over the items in ascending order, across the
// blocks too. The combine below is not commutative in its items, so any other
// order changes the sum; the result must be these bits on any thread count.
TEST(SolveItemsInBlocks, AccumulatesInAscendingItemOrder) {
  const int K = 300;  // big inverses: several blocks of a few dozen items
  auto active_for = [](int item, int k) { return (item + k) % 3 != 0; };
  auto combine = [](int item, double ma, double mb, double v, double old) {
    return old * 0.5 + (ma * mb + v) * (item + 1);
  };
  const int items = 2 * items_per_block(1 << 20, K) + 17;
  ASSERT_LT(items_per_block(1 << 20, K), 100);
  Matrix want = Matrix::Zero(K, K);
  for (int item = 0; item < items; ++item)
    for (int ka = 0; ka < K; ++ka)
      for (int kb = 0; kb < K; ++kb)
        if (active_for(item, ka) && active_for(item, kb))
          want(ka, kb) = combine(item, ka + item, kb + item, ka * 10 + kb, want(ka, kb));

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

// A block holds about 40 MiB of inverses whatever the thread count: all the
// items of a bulk data set at K = 50, fewer with many components.
TEST(ItemsPerBlock, FollowTheMemoryBoundNotTheThreads) {
  struct Case {
    int items, K, want;
  } cases[] = {
      {20000, 50, 2016},  // 20.8 kB a slot
      {300, 50, 300},     // never more slots than items
      {20000, 1000, 5},   // 8 MB a slot
      {20000, 4000, 1},   // beyond the bound: one item at a time
      {1, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(items_per_block(c.items, c.K), c.want) << c.items << " items, K = " << c.K;
}

}  // namespace
}  // namespace sf
