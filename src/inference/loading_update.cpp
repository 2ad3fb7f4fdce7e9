#include "inference/loading_update.hpp"

#include "numeric/block_products.hpp"
#include "numeric/helpers.hpp"
#include "numeric/small_systems.hpp"

namespace sf {

namespace {

// Solves gene g's system over its active components, writes row g of LAM and
// leaves V and the mean in scratch for the LAM_PSI_LAM accumulation.
void solve_gene(ModelState& s, int g, SystemScratch& scratch) {
  const int K = s.K;
  const double w = s.PSI_INV(g);
  const int c = record_active_list(
      K, [&](int k) { return is_nonzero(s.THETA(g, k)) && is_nonzero(s.PHI(k)); }, scratch);
  if (c == 0) {
    s.LAM.row(g).setZero();
    return;
  }
  auto A = scratch.A.topLeftCorner(c, c);
  const int* active = scratch.active.data();  // c entries inside 0 .. K-1
  for (int b = 0; b < c; ++b) {
    const int kb = active[b];
    const double* exx_col = s.EXX.col(kb).data();
    double* a_col = A.col(b).data();
    for (int a = 0; a < c; ++a) a_col[a] = w * exx_col[active[a]];
    A(b, b) = (w * s.EXX(kb, kb) + s.Z(0, kb) / s.THETA(g, kb)) + s.Z(1, kb) / s.PHI(kb);
  }
  cpy_row_matrix(scratch.rhs_row, s.PSI_Y_EX, scratch.IDX, c, g);

  auto V = scratch.V.topLeftCorner(c, c);
  invert_in_place(A, V, scratch.transpositions.data());
  // Dynamic-size maps keep the product on the same route as for plain 1 x c
  // and c x c matrices.
  Eigen::Map<const Matrix, 0, Eigen::OuterStride<>> Vmap(V.data(), c, c,
                                                         Eigen::OuterStride<>(V.outerStride()));
  Eigen::Map<const Matrix> rhs(scratch.rhs_row.data(), 1, c);
  Eigen::Map<Matrix>(scratch.mean_row.data(), 1, c).noalias() = rhs * Vmap;
  cpy_row_matrix_bak(s.LAM, scratch.mean_row, scratch.IDX, c, g);
  scratch.mean.col(0).head(c) = scratch.mean_row.row(0).head(c).transpose();

  // Switch-off: only this gene writes row g, so the pass can run here.
  for (int k = 0; k < K; ++k)
    if (!is_nonzero(s.THETA(g, k))) s.LAM(g, k) = 0.0;
}

}  // namespace

void loading_update(ModelState& s) {
  const int K = s.K;
  form_psi_y_ex(s.Y, s.PSI_INV, s.EX, s.PSI_Y_EX);
  s.LAM_PSI_LAM.setZero(K, K);
  const auto solve = [&](int g, SystemScratch& scratch) { solve_gene(s, g, scratch); };
  const auto combine = [w = s.PSI_INV.data()](int g, double la, double lb, double v, double old) {
    return (la * lb + v) * w[g] + old;
  };
  solve_items_in_blocks(s.G, K, s.LAM_PSI_LAM, solve, combine, s.solver_workspace);
}

}  // namespace sf
