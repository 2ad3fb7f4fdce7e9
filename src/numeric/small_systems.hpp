#pragma once

#include <Eigen/Dense>
#include <algorithm>
#include <vector>

#include "model/model_state.hpp"

namespace sf {

// The per-sample and per-gene systems are independent of each other. They are
// solved in blocks of a fixed number of items: the items of a block in
// parallel, then the block's second-moment contributions are added into the
// K x K output in ascending item order. The block size never depends on the
// thread count, so neither does any result.
constexpr int kItemBlock = 512;

// Exact test against 0: a NaN counts as 0.
inline bool is_nonzero(double v) { return v < 0.0 || v > 0.0; }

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

// V = A^-1 for a c x c system: LU factorisation of A with partial (row)
// pivoting, solved against the c x c identity. A is overwritten by its
// factors; transpositions needs room for c entries. Gives the same bits as
// Eigen::PartialPivLU<Matrix>(A).solve(identity) without allocating.
void invert_in_place(Eigen::Ref<Matrix> A, Eigen::Ref<Matrix> V, int* transpositions);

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

// Runs solve_item(item, slot, scratch, block) for every item 0 .. items-1 and,
// after each block, adds the block into out: entry (k_a, k_b) of every item
// becomes combine(item, mean(a), mean(b), V(a,b), old entry). Each entry's sum
// runs over the items in ascending order, exactly as a sequential loop would:
// the thread that owns column k_b is the only one that touches it.
template <class SolveItem, class Combine>
void solve_items_in_blocks(int items, int K, Matrix& out, SolveItem&& solve_item,
                           Combine&& combine) {
  if (items <= 0) return;
  SolvedBlock block(K, std::min(items, kItemBlock));
#pragma omp parallel
  {
    SystemScratch scratch(K);
    for (int first = 0; first < items; first += kItemBlock) {
      const int size = std::min(kItemBlock, items - first);
#pragma omp for schedule(dynamic, 1)
      for (int slot = 0; slot < size; ++slot) solve_item(first + slot, slot, scratch, block);
#pragma omp for schedule(static, 1)
      for (int kb = 0; kb < K; ++kb) {
        for (int slot = 0; slot < size; ++slot) {
          const int b = block.position(kb, slot);
          if (b < 0) continue;
          const int c = block.count[slot];
          const double mean_b = block.mean(b, slot);
          for (int a = 0; a < c; ++a) {
            const int ka = block.active(a, slot);
            out(ka, kb) = combine(first + slot, block.mean(a, slot), mean_b,
                                  block.inverse(slot, a, b), out(ka, kb));
          }
        }
      }
    }
  }
}

}  // namespace sf
