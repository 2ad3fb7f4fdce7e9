#pragma once

#include <Eigen/Dense>
#include <algorithm>
#include <vector>

#include "core/types.hpp"
#include "numeric/helpers.hpp"
#include "numeric/invert.hpp"
#include "numeric/parallel.hpp"

namespace sf {

// The per-sample and per-gene systems are independent of each other. Their
// contributions to the K x K output (EXX, LAM_PSI_LAM) are summed in fixed
// blocks of kItemsPerPartial consecutive items: one thread solves the items
// of a block in ascending order and adds each into the block's own K x K
// partial as soon as it is solved; then the partials are added into the
// output in ascending block order. The blocks never depend on the thread
// count, so neither do the sums: the same bits for any number of threads.
// No thread waits for a particular other thread, only at the ends of the
// two loops of a round of blocks.
constexpr int kItemsPerPartial = 32;

// Bytes of partials held at a time; a round of blocks is as large as they
// allow (at K = 50 every block of 20,000 genes).
constexpr double kPartialBytes = 40.0 * 1024 * 1024;

inline int partial_blocks(int items) { return (items + kItemsPerPartial - 1) / kItemsPerPartial; }

// Blocks per round for `items` systems of up to K components.
inline int blocks_per_round(int items, int K) {
  const double by_memory = kPartialBytes / (8.0 * std::max(K, 1) * double(std::max(K, 1)));
  return std::max(1, static_cast<int>(std::min(double(partial_blocks(items)), by_memory)));
}

// Threads for `items` systems of up to K components: the inverse costs 5K^3/6
// multiply-adds (numeric/invert.cpp), that is about 2K^3 operations with the
// gathering, the mean and the accumulation.
inline int solver_threads(int items, int K) { return threads_for(2.0 * items * double(K) * K * K); }

// Bytes that solving `items` systems of up to K components needs besides the
// model state: every thread's buffers and the partials of one round.
inline double solver_working_bytes(int items, int K) {
  const double per_thread = 8.0 * (2.0 * K * K + 4.0 * K) + 4.0 * K;
  return solver_threads(items, K) * per_thread + blocks_per_round(items, K) * 8.0 * K * K;
}

// Per-thread buffers for one c x c system (c <= K). A solved item leaves its
// count c, its active list (active[0 .. c-1]), its inverse (top-left c x c of
// V) and its mean (head c of mean) here for the accumulation.
struct SystemScratch {
  explicit SystemScratch(int K);
  Matrix A;                 // K x K, the system in its top-left c x c corner
  Matrix V;                 // K x K, its inverse in the same corner
  std::vector<int> active;  // K, the active component indices
  int count = 0;            // c
  Matrix rhs_col;           // K x 1 gathered right-hand side (factor side)
  Matrix rhs_row;           // 1 x K gathered right-hand side (loading side)
  Matrix mean;              // K x 1 mean (factor side), also the mean's copy
  Matrix mean_row;          // 1 x K mean before its scatter (loading side)
};

// Records the active list of one item (component k is active when active_at(k)
// is true) in scratch. Returns the count c.
template <class ActiveAt>
int record_active_list(int K, ActiveAt&& active_at, SystemScratch& scratch) {
  int c = 0;
  for (int k = 0; k < K; ++k) {
    if (active_at(k)) scratch.active[c++] = k;
  }
  scratch.count = c;
  return c;
}

// The working memory of the per-item solves: every thread's buffers and the
// partials of one round, up to 40 MiB. Kept between calls, so that it is
// allocated once and again only when K changes or more is needed, not for
// every step of every iteration (a fresh 40 MiB is 10,000 page faults). It
// holds no values from one call to the next, so a copy starts empty: copying
// a model state copies none of it.
struct SolverWorkspace {
  SolverWorkspace() = default;
  SolverWorkspace(const SolverWorkspace&) {}
  SolverWorkspace& operator=(const SolverWorkspace&) { return *this; }
  SolverWorkspace(SolverWorkspace&&) = default;
  SolverWorkspace& operator=(SolverWorkspace&&) = default;

  int K = -1;
  std::vector<SystemScratch> scratch_of;
  std::vector<Matrix> partials;  // K x K each
};

// Makes `w` ready for `threads` threads and rounds of `blocks` partials of
// up to K components.
void prepare_workspace(SolverWorkspace& w, int K, int threads, int blocks);

// Adds the item just solved into scratch (item `item`) into partial: entry
// (k_a, k_b) becomes combine(item, mean(a), mean(b), V(a,b), old entry). The
// indices come from record_active_list, which keeps them inside 0 .. K-1, so
// the loop runs over raw pointers.
template <class Combine>
void add_item(int item, const SystemScratch& scratch, Matrix& partial, Combine& combine) {
  const int c = scratch.count;
  const int* active = scratch.active.data();
  const double* mean = scratch.mean.data();
  for (int b = 0; b < c; ++b) {
    double* out_col = partial.col(active[b]).data();
    const double* inverse_col = scratch.V.col(b).data();
    const double mean_b = mean[b];
    for (int a = 0; a < c; ++a) {
      double& entry = out_col[active[a]];
      entry = combine(item, mean[a], mean_b, inverse_col[a], entry);
    }
  }
}

// Runs solve_item(item, scratch) for every item 0 .. items-1 and adds every
// item into out: within each block of kItemsPerPartial items in ascending
// item order into the block's partial (from 0), then the partials into out
// in ascending block order. Blocks and columns are handed out one at a time.
template <class SolveItem, class Combine>
void solve_items_in_blocks(int items, int K, Matrix& out, SolveItem&& solve_item, Combine&& combine,
                           SolverWorkspace& w) {
  if (items <= 0 || K <= 0) return;
  const int blocks = partial_blocks(items);
  const int per_round = blocks_per_round(items, K);
  const int threads = solver_threads(items, K);
  // Made before the parallel loops, where a failed allocation can still
  // reach the caller.
  prepare_workspace(w, K, threads, per_round);
  for (int first_block = 0; first_block < blocks; first_block += per_round) {
    const int n = std::min(per_round, blocks - first_block);
#pragma omp parallel num_threads(threads)
    {
      SystemScratch& scratch = w.scratch_of[omp_get_thread_num()];
#pragma omp for schedule(dynamic, 1)
      for (int b = 0; b < n; ++b) {
        Matrix& partial = w.partials[b];
        partial.setZero();
        const int first = (first_block + b) * kItemsPerPartial;
        const int last = std::min(items, first + kItemsPerPartial);
        for (int item = first; item < last; ++item) {
          solve_item(item, scratch);
          add_item(item, scratch, partial, combine);
        }
      }
#pragma omp for schedule(dynamic, 1)
      for (int col = 0; col < K; ++col) {
        auto out_col = out.col(col);
        for (int b = 0; b < n; ++b) out_col += w.partials[b].col(col);
      }
    }
  }
}

// The same with working memory of its own, for a single call.
template <class SolveItem, class Combine>
void solve_items_in_blocks(int items, int K, Matrix& out, SolveItem&& solve_item,
                           Combine&& combine) {
  SolverWorkspace w;
  solve_items_in_blocks(items, K, out, solve_item, combine, w);
}

}  // namespace sf
