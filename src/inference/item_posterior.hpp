#pragma once

// The Gaussian posterior of one item (a sample's factor values, a gene's
// loadings) over its c active components k_0 < .. < k_(c-1), shared by the
// factor and the loading update, which differ only in what they put in:
//
//   P(a,b) = weight M(k_a, k_b)                                   a != b
//   P(a,a) = (weight M(k_a, k_a) + sparse(k_a)) + dense(k_a)
//   V = P^-1,   mean = V r  (a column)  or  r^T V  (a row)
//
// with M the other side's second moment, sparse(k) and dense(k) the prior
// precisions of the two forms weighted by the mixture (docs/model.md).

#include "core/types.hpp"
#include "numeric/invert.hpp"
#include "numeric/small_systems.hpp"

namespace sf {

enum class MeanAs { kColumn, kRow };

// Forms P from M and the priors over the active list in scratch, inverts it
// into scratch.V and leaves the mean in the head c of scratch.mean (and, as
// a row, of scratch.mean_row). The right-hand side r is the head c of
// scratch.rhs_col (kColumn) or scratch.rhs_row (kRow), gathered by the caller.
template <class Sparse, class Dense>
void solve_item_posterior(const Matrix& M, double weight, Sparse&& sparse, Dense&& dense,
                          MeanAs form, SystemScratch& scratch) {
  const int c = scratch.count;
  auto P = scratch.A.topLeftCorner(c, c);
  const int* active = scratch.active.data();  // c entries inside 0 .. K-1
  for (int b = 0; b < c; ++b) {
    const int kb = active[b];
    const double* m_col = M.col(kb).data();
    double* p_col = P.col(b).data();
    for (int a = 0; a < c; ++a) p_col[a] = weight * m_col[active[a]];
    P(b, b) = (weight * M(kb, kb) + sparse(kb)) + dense(kb);
  }
  auto V = scratch.V.topLeftCorner(c, c);
  invert_in_place(P, V);
  // Dynamic-size maps keep the products on the same route as for plain
  // c x c, c x 1 and 1 x c matrices.
  Eigen::Map<const Matrix, 0, Eigen::OuterStride<>> Vmap(V.data(), c, c,
                                                         Eigen::OuterStride<>(V.outerStride()));
  if (form == MeanAs::kColumn) {
    Eigen::Map<const Matrix> r(scratch.rhs_col.data(), c, 1);
    Eigen::Map<Matrix>(scratch.mean.data(), c, 1).noalias() = Vmap * r;
  } else {
    Eigen::Map<const Matrix> r(scratch.rhs_row.data(), 1, c);
    Eigen::Map<Matrix>(scratch.mean_row.data(), 1, c).noalias() = r * Vmap;
    scratch.mean.col(0).head(c) = scratch.mean_row.row(0).head(c).transpose();
  }
}

}  // namespace sf
