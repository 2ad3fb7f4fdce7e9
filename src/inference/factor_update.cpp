#include "inference/factor_update.hpp"

#include "numeric/block_products.hpp"
#include "numeric/helpers.hpp"
#include "numeric/small_systems.hpp"

namespace sf {

namespace {

// Solves sample n's system over its active components, writes column n of EX
// and leaves V and the mean in scratch for the EXX accumulation.
void solve_sample(ModelState& s, int n, SystemScratch& scratch) {
  const int K = s.K;
  const int c = record_active_list(
      K, [&](int k) { return is_nonzero(s.THETA_X(k, n)) && is_nonzero(s.PHI_X(k)); }, scratch);
  if (c == 0) {
    s.EX.col(n).setZero();
    return;
  }
  auto A = scratch.A.topLeftCorner(c, c);
  const int* active = scratch.active.data();  // c entries inside 0 .. K-1
  for (int b = 0; b < c; ++b) {
    const int kb = active[b];
    const double* lpl_col = s.LAM_PSI_LAM.col(kb).data();
    double* a_col = A.col(b).data();
    for (int a = 0; a < c; ++a) a_col[a] = lpl_col[active[a]];
    A(b, b) = (s.LAM_PSI_LAM(kb, kb) + s.O(0, kb) / s.THETA_X(kb, n)) + s.O(1, kb) / s.PHI_X(kb);
  }
  cpy_col_matrix(scratch.rhs_col, s.LAM_PSI_Y, scratch.IDX, c, 0, n);

  auto V = scratch.V.topLeftCorner(c, c);
  invert_in_place(A, V, scratch.transpositions.data());
  // Dynamic-size maps keep the product on the same route as for plain c x c
  // and c x 1 matrices.
  Eigen::Map<const Matrix, 0, Eigen::OuterStride<>> Vmap(V.data(), c, c,
                                                         Eigen::OuterStride<>(V.outerStride()));
  Eigen::Map<const Matrix> rhs(scratch.rhs_col.data(), c, 1);
  Eigen::Map<Matrix>(scratch.mean.data(), c, 1).noalias() = Vmap * rhs;
  cpy_col_matrix_bak(s.EX, scratch.mean, scratch.IDX, c, n, 0);

  // Switch-off: only this sample writes column n, so the pass can run here.
  for (int k = 0; k < K; ++k)
    if (!is_nonzero(s.THETA_X(k, n))) s.EX(k, n) = 0.0;
}

}  // namespace

void factor_update(ModelState& s) {
  const int K = s.K;
  form_lam_psi_y(s.LAM, s.PSI_INV, s.Y, s.LAM_PSI_Y);
  s.EXX.setZero(K, K);
  const auto solve = [&](int n, SystemScratch& scratch) { solve_sample(s, n, scratch); };
  const auto combine = [](int, double ma, double mb, double v, double old) {
    return (ma * mb + old) + v;
  };
  solve_items_in_blocks(s.N, K, s.EXX, solve, combine, s.solver_workspace);
}

}  // namespace sf
