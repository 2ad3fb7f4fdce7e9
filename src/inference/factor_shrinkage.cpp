// Factor-side shrinkage (the formulas, shared with the loading side, are in
// shrinkage_roots.hpp; docs/model.md has the model):
//
//   scales:  ETA_X := (1/2 + K/2) / (1 / (1 + ETA_X) + sum_k TAU_X(k))
//            TAU_X(k) := 1 / (ETA_X + PHI_X(k))
//            PHI_X(k) := positive root of (b + TAU_X(k)) x^2 - p x - O(1,k) q / 2,
//              p = (O(0,k) - O(1,k)) N / 2 - 1/2,  b = O(0,k) sum_n DELTA_X(k,n),
//              q = sum_n EX(k,n)^2,  at least 1e-10
//   locals:  DELTA_X(k,n) := 1 / (THETA_X(k,n) + PHI_X(k))
//            THETA_X(k,n) := positive root of DELTA_X x^2 + x - EX(k,n)^2 / 2
#include "inference/factor_shrinkage.hpp"

#include "inference/shrinkage_roots.hpp"
#include "numeric/parallel.hpp"

namespace sf {

namespace {
// Samples per work unit of the element-wise pass, handed out one unit at a
// time so that a thread that lost its core holds up no fixed share.
constexpr int kLocalsSampleBlock = 16;
}  // namespace

void update_factor_scales(ModelState& s) {
  const Matrix& delta = s.DELTA_X;
  const Matrix& ex = s.EX;
  const Index N = s.N;
  // Sums along row k of the K x N factor-side objects, samples in ascending order.
  auto row_delta_sum = [&](Index k) {
    double sum = 0.0;
    for (Index n = 0; n < N; ++n) sum += delta(k, n);
    return sum;
  };
  auto row_squared_norm = [&](Index k) {
    double sum = 0.0;
    for (Index n = 0; n < N; ++n) sum += ex(k, n) * ex(k, n);
    return sum;
  };
  shrinkage::update_scales(s.ETA_X, s.TAU_X, s.PHI_X, s.O, s.K, s.N, row_delta_sum,
                           row_squared_norm);
}

void update_factor_locals(ModelState& s) {
  const Index K = s.K, N = s.N;
  const double* phi = s.PHI_X.data();
  // Each entry depends only on its own old THETA_X, its PHI_X and its EX
  // value, so DELTA_X and then THETA_X are formed entry by entry in one sweep
  // over the columns (samples): the values are those of a full DELTA_X pass
  // followed by a full THETA_X pass, in any order and on any number of threads.
#pragma omp parallel for schedule(dynamic, kLocalsSampleBlock) \
    num_threads(threads_for(30.0 * K * N))
  for (Index n = 0; n < N; ++n) {
    const double* ex = s.EX.col(n).data();
    double* delta = s.DELTA_X.col(n).data();
    double* theta = s.THETA_X.col(n).data();
    for (Index k = 0; k < K; ++k) {
      delta[k] = shrinkage::entry_rate(theta[k], phi[k]);
      theta[k] = shrinkage::theta_root(ex[k], delta[k]);
    }
  }
}

}  // namespace sf
