// Loading update: for every gene g, over its active components k
// (THETA(g,k) != 0 and PHI(k) != 0), with w = PSI_INV(g),
//
//   P_g = w EXX + diag(Z(0,k) / THETA(g,k) + Z(1,k) / PHI(k))
//   V_g = P_g^-1,   LAM(g,:) = PSI_Y_EX(g,:) V_g,   PSI_Y_EX = PSI_INV Y EX^T
//   LAM_PSI_LAM = sum_g w (LAM(g,:)^T LAM(g,:) + V_g)
//
// the posterior mean of the loadings given the factors, and the expected
// LAM^T PSI_INV LAM that the next factor update needs (docs/model.md).
// Inactive entries of LAM are 0.
#include "inference/loading_update.hpp"

#include "inference/item_posterior.hpp"
#include "numeric/block_products.hpp"
#include "numeric/helpers.hpp"
#include "numeric/small_systems.hpp"

namespace sf {

namespace {

// Solves gene g's system over its active components, writes row g of LAM and
// leaves V and the mean in scratch for the LAM_PSI_LAM accumulation.
void solve_gene(ModelState& s, int g, SystemScratch& scratch) {
  const int K = s.K;
  const int c = record_active_list(
      K, [&](int k) { return is_nonzero(s.THETA(g, k)) && is_nonzero(s.PHI(k)); }, scratch);
  if (c == 0) {
    s.LAM.row(g).setZero();
    return;
  }
  cpy_row_matrix(scratch.rhs_row, s.PSI_Y_EX, scratch.active, c, g);
  solve_item_posterior(
      s.EXX, s.PSI_INV(g), [&](int k) { return s.Z(0, k) / s.THETA(g, k); },
      [&](int k) { return s.Z(1, k) / s.PHI(k); }, MeanAs::kRow, scratch);
  cpy_row_matrix_bak(s.LAM, scratch.mean_row, scratch.active, c, g);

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
