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

// Every entry's sum must run over the items in ascending order. The combine
// below is not commutative in its items, so any other order changes the sum.
TEST(SolveItemsInBlocks, AccumulatesInAscendingItemOrder) {
  const int K = 5, items = 3 * kItemBlock + 17;
  auto active_for = [](int item, int k) { return (item + k) % 3 != 0; };
  auto combine = [](int item, double ma, double mb, double v, double old) {
    return old * 0.5 + (ma * mb + v) * (item + 1);
  };
  Matrix want = Matrix::Zero(K, K);
  for (int item = 0; item < items; ++item)
    for (int ka = 0; ka < K; ++ka)
      for (int kb = 0; kb < K; ++kb)
        if (active_for(item, ka) && active_for(item, kb))
          want(ka, kb) = combine(item, ka + item, kb + item, ka * 10 + kb, want(ka, kb));

  const int saved = omp_get_max_threads();
  omp_set_num_threads(4);
  Matrix got = Matrix::Zero(K, K);
  std::vector<int> solved(items, 0);
  solve_items_in_blocks(
      items, K, got,
      [&](int item, int slot, SystemScratch& scratch, SolvedBlock& block) {
        const int c = record_active_list(
            K, [&](int k) { return active_for(item, k); }, slot, scratch, block);
        for (int a = 0; a < c; ++a) {
          const int ka = block.active(a, slot);
          block.mean(a, slot) = ka + item;
          for (int b = 0; b < c; ++b)
            block.inverse(slot, c)(a, b) = ka * 10 + block.active(b, slot);
        }
        ++solved[item];
      },
      combine);
  omp_set_num_threads(saved);
  EXPECT_EQ(got, want);
  for (int item = 0; item < items; ++item) ASSERT_EQ(solved[item], 1) << item;
}

}  // namespace
}  // namespace sf

namespace sf {
namespace {

TEST(RingCapacity, ShrinksWithManyComponentsButKeepsEveryThreadBusy) {
  struct Case {
    int items, K, threads, want;
  } cases[] = {
      {20000, 50, 15, kItemBlock},  // 50 x 50 inverses: the full ring fits
      {300, 50, 15, 300},           // never more slots than items
      {20000, 1000, 1, 8},          // 8 MB per inverse: 8 slots stay within 64 MiB
      {20000, 1000, 4, 16},         // but 4 slots per thread at the least
      {20000, 4000, 8, 32},         // beyond the memory bound: 4 slots per thread
      {1, 2000, 1, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ring_capacity(c.items, c.K, c.threads), c.want)
        << c.items << " items, K = " << c.K << ", " << c.threads << " threads";
}

}  // namespace
}  // namespace sf
