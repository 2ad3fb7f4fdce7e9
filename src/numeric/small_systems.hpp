#pragma once

#include <Eigen/Dense>
#include <algorithm>
#include <atomic>
#include <cassert>
#include <memory>
#include <vector>

#include "core/interrupt.hpp"
#include "core/types.hpp"
#include "numeric/helpers.hpp"
#include "numeric/invert.hpp"
#include "numeric/parallel.hpp"

namespace sf {

// The per-sample and per-gene systems are independent of each other. They are
// solved in parallel into a ring of kItemBlock per-item buffers, and their
// second-moment contributions are added into the K x K output one item at a
// time in ascending item order (solve_items_in_blocks below), so no result
// depends on the thread count.
constexpr int kItemBlock = 1024;

// The ring holds one K x K inverse per slot; with many components it gets
// fewer slots, so that it stays within about kRingBytes. The number of slots
// only changes how far solving may run ahead of adding, never a result.
constexpr double kRingBytes = 64.0 * 1024 * 1024;
constexpr int kMinRingSlotsPerThread = 4;

// Slots of the ring for `items` systems of up to K components on `threads`.
inline int ring_capacity(int items, int K, int threads) {
  const double per_slot = 8.0 * (double(K) * K + 4.0 * K);
  const int by_memory = static_cast<int>(std::min(double(kItemBlock), kRingBytes / per_slot));
  return std::min(items, std::max({by_memory, kMinRingSlotsPerThread * threads, 1}));
}

// Threads for `items` systems of up to K components: LU and inverse cost about
// 3·K^3 operations each.
inline int solver_threads(int items, int K) { return threads_for(3.0 * items * double(K) * K * K); }

// Bytes that solving `items` systems of up to K components needs besides the
// model state: every thread's c x c buffers and the ring of solved items.
inline double solver_working_bytes(int items, int K) {
  const int threads = solver_threads(items, K);
  const double per_system = 8.0 * (double(K) * K + 4.0 * K);
  return (threads + ring_capacity(items, K, threads)) * per_system;
}

// Per-thread buffers for one c x c system (c <= K); allocated once per step.
struct SystemScratch {
  explicit SystemScratch(int K);
  Matrix A;                        // K x K, the system in its top-left c x c corner
  Eigen::VectorXi transpositions;  // K row swaps of the LU factorisation
  Vector IDX;                      // K, active component indices as doubles
  Matrix rhs_col;                  // K x 1 gathered right-hand side (factor side)
  Matrix rhs_row;                  // 1 x K gathered right-hand side (loading side)
  Matrix mean_row;                 // 1 x K mean before its scatter (loading side)
};

// What the items of one block leave for the accumulation: for item slot i its
// count c, its active list, the position of every component in that list
// (-1 when not active), its inverse V (columns i*K .. i*K+c-1, rows 0 .. c-1)
// and its mean (column i, rows 0 .. c-1).
struct SolvedBlock {
  SolvedBlock(int K, int capacity);
  int K;
  std::vector<int> count;
  Eigen::MatrixXi active;    // K x capacity
  Eigen::MatrixXi position;  // K x capacity
  Matrix V;                  // K x (K * capacity)
  Matrix mean;               // K x capacity

  Eigen::Block<Matrix> inverse(int slot, int c) { return V.block(0, Index(slot) * K, c, c); }
  double inverse(int slot, int a, int b) const { return V(a, Index(slot) * K + b); }
};

// Records the active list of one item in the block (a component k is active
// when active_at(k) is true) and copies it as doubles into scratch.IDX.
// Returns the count c.
template <class ActiveAt>
int record_active_list(int K, ActiveAt&& active_at, int slot, SystemScratch& scratch,
                       SolvedBlock& block) {
  int c = 0;
  for (int k = 0; k < K; ++k) {
    if (active_at(k)) {
      block.active(c, slot) = k;
      block.position(k, slot) = c;
      scratch.IDX(c) = k;
      ++c;
    } else {
      block.position(k, slot) = -1;
    }
  }
  block.count[slot] = c;
  return c;
}

// Adds the finished item in `slot` into the columns k_b of out that belong to
// `group` (k_b % groups == group): entry (k_a, k_b) becomes combine(item,
// mean(a), mean(b), V(a,b), old entry). The indices come from the block's own
// active lists, which record_active_list keeps inside 0 .. K-1, so the loop
// runs over raw column pointers.
template <class Combine>
void add_item(int item, int slot, const SolvedBlock& block, Matrix& out, Combine& combine,
              int group, int groups) {
  const int K = block.K;
  const int c = block.count[slot];
  const int* active = block.active.col(slot).data();
  const double* mean = block.mean.col(slot).data();
  for (int b = 0; b < c; ++b) {
    if (active[b] % groups != group) continue;
    double* out_col = out.col(active[b]).data();
    const double* inverse_col = block.V.col(Index(slot) * K + b).data();
    const double mean_b = mean[b];
    for (int a = 0; a < c; ++a) {
      double& entry = out_col[active[a]];
      entry = combine(item, mean[a], mean_b, inverse_col[a], entry);
    }
  }
}

// Runs solve_item(item, slot, scratch, block) for every item 0 .. items-1 on
// all threads and adds every item into out with add_item, each entry strictly
// in ascending item order, exactly as a sequential loop would.
//
// The items are handed out one at a time; item i is solved into slot
// i % kItemBlock of a ring of solved items. The columns of out are split into
// groups (column k belongs to group k % groups). Each group has its own adder's
// turn: whichever thread takes it adds, for that group's columns only, every
// consecutive solved item it finds, and the others go on solving or add for
// another group. There is no barrier between solving and adding, so a thread
// the system has descheduled holds up the others only when the ring is full.
// Within a group only one thread adds at a time and always the next item in
// order, so every entry's sum is the same bits for any number of threads.
// Once the iteration is abandoned (core/interrupt.hpp) no thread takes up
// another item, and out is left part-way.
template <class SolveItem, class Combine>
void solve_items_in_blocks(int items, int K, Matrix& out, SolveItem&& solve_item,
                           Combine&& combine) {
  if (items <= 0) return;
  const int threads = solver_threads(items, K);
  const int capacity = ring_capacity(items, K, threads);
  SolvedBlock block(K, capacity);
  // ready[slot] holds item + 1 once that item's results sit in the slot.
  std::unique_ptr<std::atomic<int>[]> ready(new std::atomic<int>[capacity]);
  for (int slot = 0; slot < capacity; ++slot) ready[slot].store(0);
  std::atomic<int> next_item{0};
  const int groups = std::max(1, std::min(K, threads));
  // added[g]: items 0 .. added[g]-1 are in the columns of group g.
  std::unique_ptr<std::atomic<int>[]> added(new std::atomic<int>[groups]);
  std::unique_ptr<std::atomic<bool>[]> adding(new std::atomic<bool>[groups]);
  for (int g = 0; g < groups; ++g) {
    added[g].store(0);
    adding[g].store(false);
  }

  const auto next_is_ready = [&](int i) {
    return i < items && ready[i % capacity].load() == i + 1;
  };
  // Adds consecutive solved items for group g while this thread holds that
  // group's turn. After giving the turn back it looks once more, so an item
  // that was marked ready while the turn was taken is never left behind.
  const auto try_add = [&](int g) {
    for (;;) {
      if (adding[g].exchange(true)) return;
      int i = added[g].load();
      while (next_is_ready(i)) {
        add_item(i, i % capacity, block, out, combine, g, groups);
        added[g].store(++i);
      }
      adding[g].store(false);
      if (!next_is_ready(i)) return;
    }
  };
  const auto try_add_all = [&](int first) {
    for (int j = 0; j < groups; ++j) try_add((first + j) % groups);
  };
  // A slot can take a new item once every group has added its old one.
  const auto all_added = [&] {
    int least = items;
    for (int g = 0; g < groups; ++g) least = std::min(least, added[g].load());
    return least;
  };

  // Per-thread buffers made before the parallel loop, where a failed
  // allocation can still reach the caller.
  std::vector<SystemScratch> scratch_of(threads, SystemScratch(K));
#pragma omp parallel num_threads(threads)
  {
    SystemScratch& scratch = scratch_of[omp_get_thread_num()];
    const int first_group = omp_get_thread_num() % groups;
    for (;;) {
      const int item = next_item.fetch_add(1);
      if (item >= items) break;
      while (item - all_added() >= capacity && !iteration_abandoned())
        try_add_all(first_group);        // wait for the slot
      if (iteration_abandoned()) break;  // the driver drops this iteration
      const int slot = item % capacity;
      solve_item(item, slot, scratch, block);
      ready[slot].store(item + 1);
      try_add_all(first_group);
    }
  }
  assert(all_added() == items || iteration_abandoned());
}

}  // namespace sf
