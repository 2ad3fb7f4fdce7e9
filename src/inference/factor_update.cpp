// Factor update: for every sample n, over its active components k
// (THETA_X(k,n) != 0 and PHI_X(k) != 0),
//
//   P_n = LAM_PSI_LAM + diag(O(0,k) / THETA_X(k,n) + O(1,k) / PHI_X(k))
//   V_n = P_n^-1,   EX(:,n) = V_n LAM_PSI_Y(:,n),   LAM_PSI_Y = LAM^T PSI_INV Y
//   EXX = sum_n (EX(:,n) EX(:,n)^T + V_n)
//
// the posterior mean and second moment of the factors given the loadings
// (docs/model.md). Inactive entries of EX are 0.
#include "inference/factor_update.hpp"

#include "inference/item_posterior.hpp"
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
  cpy_col_matrix(scratch.rhs_col, s.LAM_PSI_Y, scratch.active, c, 0, n);
  solve_item_posterior(
      s.LAM_PSI_LAM, 1.0, [&](int k) { return s.O(0, k) / s.THETA_X(k, n); },
      [&](int k) { return s.O(1, k) / s.PHI_X(k); }, MeanAs::kColumn, scratch);
  cpy_col_matrix_bak(s.EX, scratch.mean, scratch.active, c, n, 0);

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
