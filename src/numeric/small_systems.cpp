/*
 * Sizes the working memory before the parallel loops: a changed K drops every buffer, an unchanged
 * K keeps them and only adds what is missing, never shrinking.
 */
#include "numeric/small_systems.hpp"

namespace sf {

SystemScratch::SystemScratch(int K)
    : A(K, K), V(K, K), active(K, 0), rhs_col(K, 1), rhs_row(1, K), mean(K, 1), mean_row(1, K) {}

void prepare_workspace(SolverWorkspace& w, int K, int threads, int blocks) {
  if (w.K != K) {
    w.scratch_of.clear();
    w.partials.clear();
    w.K = K;
  }
  w.scratch_of.reserve(threads);
  while (static_cast<int>(w.scratch_of.size()) < threads) w.scratch_of.emplace_back(K);
  w.partials.reserve(blocks);
  while (static_cast<int>(w.partials.size()) < blocks) w.partials.emplace_back(K, K);
}

}  // namespace sf
