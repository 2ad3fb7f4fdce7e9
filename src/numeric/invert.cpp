#include "numeric/invert.hpp"

#include <Eigen/LU>

namespace sf {

namespace {
// The row-swap list in the form Eigen's in-place LU writes it, over a
// preallocated buffer.
struct SwapList {
  using StorageIndex = int;
  int* data;
  Index length;
  Index size() const { return length; }
  int& coeffRef(Index i) { return data[i]; }
};
}  // namespace

void invert_in_place(Eigen::Ref<Matrix> A, Eigen::Ref<Matrix> V, int* transpositions) {
  const Index c = A.rows();
  if (c == 0) return;
  // The factorisation and the two triangular solves are the ones PartialPivLU
  // runs, called on views of preallocated buffers: the public class would
  // allocate its permutation vectors for every system.
  SwapList swaps{transpositions, c};
  int swap_count = 0;
  Eigen::internal::partial_lu_inplace(A, swaps, swap_count);
  V.setIdentity();
  for (Index k = 0; k < c; ++k)  // V = P * I: the row swaps in the order they were made
    if (transpositions[k] != k) V.row(k).swap(V.row(transpositions[k]));
  A.triangularView<Eigen::UnitLower>().solveInPlace(V);
  A.triangularView<Eigen::Upper>().solveInPlace(V);
}

}  // namespace sf
