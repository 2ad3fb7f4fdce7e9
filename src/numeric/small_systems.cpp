#include "numeric/small_systems.hpp"

namespace sf {

SystemScratch::SystemScratch(int K)
    : A(K, K),
      V(K, K),
      active(K, 0),
      rhs_col(K, 1),
      rhs_row(1, K),
      mean(K, 1),
      mean_row(1, K) {}

SolvedBlock::SolvedBlock(int K_, int slots)
    : K(K_),
      count(slots, 0),
      active(K_, slots),
      position(K_, slots),
      V(K_, Index(K_) * slots),
      mean(K_, slots) {}

void SolvedBlock::keep(int slot, const SystemScratch& scratch) {
  const int c = scratch.count;
  count[slot] = c;
  position.col(slot).setConstant(-1);
  for (int a = 0; a < c; ++a) {
    active(a, slot) = scratch.active[a];
    position(scratch.active[a], slot) = a;
    mean(a, slot) = scratch.mean(a);
  }
  V.block(0, Index(slot) * K, c, c) = scratch.V.topLeftCorner(c, c);
}

void prepare_workspace(SolverWorkspace& w, int K, int threads, int slots) {
  if (w.K != K) {
    w.scratch_of.clear();
    w.block = SolvedBlock();
    w.K = K;
  }
  w.scratch_of.reserve(threads);
  while (static_cast<int>(w.scratch_of.size()) < threads) w.scratch_of.emplace_back(K);
  if (static_cast<int>(w.block.count.size()) < slots) {
    w.block = SolvedBlock();  // the old slots go before the larger ones are made
    w.block = SolvedBlock(K, slots);
  }
}

}  // namespace sf
