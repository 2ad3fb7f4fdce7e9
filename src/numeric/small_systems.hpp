#pragma once

#include <Eigen/Dense>
#include <algorithm>
#include <vector>

#include "core/types.hpp"
#include "numeric/helpers.hpp"
#include "numeric/invert.hpp"
#include "numeric/parallel.hpp"

namespace sf {

// The per-sample and per-gene systems are independent of each other. They are
// solved in blocks of consecutive items: first every item of a block in
// parallel, each into its own slot, then the block is added into the K x K
// output in parallel over its columns, each column taking the items in
// ascending order. So every entry is summed in item order, the same bits for
// any thread count, and no thread ever waits for a particular other thread:
// the only waits are the ends of the two loops of a block.
//
// A block is as large as kSlotBytes of solved inverses allow, so that a run
// meets few of those waits; its size depends on K, never on the thread count.
constexpr double kSlotBytes = 40.0 * 1024 * 1024;

// Bytes of one slot: its K x K inverse, mean, active list and positions.
inline double slot_bytes(int K) { return 8.0 * (double(K) * K + K) + 8.0 * K; }

// Items per block for systems of up to K components.
inline int items_per_block(int items, int K) {
  const double by_memory = kSlotBytes / slot_bytes(std::max(K, 1));
  return std::max(1, static_cast<int>(std::min(double(items), by_memory)));
}

// Threads for `items` systems of up to K components: the inverse costs 5K^3/6
// multiply-adds (numeric/invert.cpp), that is about 2K^3 operations with the
// gathering, the mean and the accumulation.
inline int solver_threads(int items, int K) { return threads_for(2.0 * items * double(K) * K * K); }

// Bytes that solving `items` systems of up to K components needs besides the
// model state: every thread's buffers and the slots of one block.
inline double solver_working_bytes(int items, int K) {
  const double per_thread = 8.0 * (2.0 * K * K + 4.0 * K) + 4.0 * K;
  return solver_threads(items, K) * per_thread + items_per_block(items, K) * slot_bytes(K);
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

// The solved items of one block: for slot i its count c, its active list
// (active(0 .. c-1, i)), the position of every component in that list (-1
// when not active), its inverse (columns i*K .. i*K+c-1, rows 0 .. c-1) and
// its mean (column i, rows 0 .. c-1).
struct SolvedBlock {
  SolvedBlock() = default;
  SolvedBlock(int K, int slots);
  int K = 0;
  std::vector<int> count;
  Eigen::MatrixXi active;    // K x slots
  Eigen::MatrixXi position;  // K x slots
  Matrix V;                  // K x (K * slots)
  Matrix mean;               // K x slots

  // Keeps the item just solved into scratch in `slot`.
  void keep(int slot, const SystemScratch& scratch);
};

// The working memory of the per-item solves: every thread's buffers and the
// slots of one block, up to 40 MiB. Kept between calls, so that it is
// allocated once and again only when K changes or more is needed, not for
// every step of every iteration (a fresh 40 MiB is 10,000 page faults, a
// tenth of a short iteration). It holds no values from one call to the next,
// so a copy starts empty: copying a model state copies none of it.
struct SolverWorkspace {
  SolverWorkspace() = default;
  SolverWorkspace(const SolverWorkspace&) {}
  SolverWorkspace& operator=(const SolverWorkspace&) { return *this; }
  SolverWorkspace(SolverWorkspace&&) = default;
  SolverWorkspace& operator=(SolverWorkspace&&) = default;

  int K = -1;
  std::vector<SystemScratch> scratch_of;
  SolvedBlock block;
};

// Makes `w` ready for `threads` threads and blocks of `slots` items of up to K
// components.
void prepare_workspace(SolverWorkspace& w, int K, int threads, int slots);

// Adds column `col` of every item of the block (slots 0 .. n-1, items
// first .. first+n-1) into column col of out, in ascending item order: entry
// (k_a, col) becomes combine(item, mean(a), mean(b), V(a,b), old entry) with
// k_b = col. The indices come from record_active_list, which keeps them inside
// 0 .. K-1, so the loop runs over raw pointers.
template <class Combine>
void add_column(int col, int first, int n, const SolvedBlock& block, Matrix& out,
                Combine& combine) {
  double* out_col = out.col(col).data();
  for (int slot = 0; slot < n; ++slot) {
    const int b = block.position(col, slot);
    if (b < 0) continue;
    const int c = block.count[slot];
    const int* active = block.active.col(slot).data();
    const double* mean = block.mean.col(slot).data();
    const double* inverse_col = block.V.col(Index(slot) * block.K + b).data();
    const double mean_b = mean[b];
    for (int a = 0; a < c; ++a) {
      double& entry = out_col[active[a]];
      entry = combine(first + slot, mean[a], mean_b, inverse_col[a], entry);
    }
  }
}

// Runs solve_item(item, scratch) for every item 0 .. items-1 and adds every
// item into out, each entry strictly in ascending item order, exactly as a
// sequential loop would. Items and columns are handed out one at a time.
template <class SolveItem, class Combine>
void solve_items_in_blocks(int items, int K, Matrix& out, SolveItem&& solve_item, Combine&& combine,
                           SolverWorkspace& w) {
  if (items <= 0 || K <= 0) return;
  const int slots = items_per_block(items, K);
  const int threads = solver_threads(items, K);
  // Made before the parallel loops, where a failed allocation can still
  // reach the caller.
  prepare_workspace(w, K, threads, slots);
  SolvedBlock& block = w.block;
  for (int first = 0; first < items; first += slots) {
    const int n = std::min(slots, items - first);
#pragma omp parallel num_threads(threads)
    {
      SystemScratch& scratch = w.scratch_of[omp_get_thread_num()];
#pragma omp for schedule(dynamic, 1)
      for (int slot = 0; slot < n; ++slot) {
        solve_item(first + slot, scratch);
        block.keep(slot, scratch);
      }
#pragma omp for schedule(dynamic, 1)
      for (int col = 0; col < K; ++col) add_column(col, first, n, block, out, combine);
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
