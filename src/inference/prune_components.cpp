// Pruning: GENES_IN_LOADING(k) = #{g : LAM(g,k) != 0} and SAMPLES_IN_FACTOR(k)
// = #{n : EX(k,n) != 0}, recorded in the count traces; component k survives
// when both counts and both PHI(k) and PHI_X(k) are nonzero (a NaN counts as
// 0), and every component-indexed object keeps the survivors, in order.
#include "inference/prune_components.hpp"

#include <vector>

#include "numeric/helpers.hpp"
#include "numeric/parallel.hpp"

namespace sf {
namespace {

void count_factor_entries(ModelState& s) {
  const Index K = s.K, N = s.N;
  s.SAMPLES_IN_FACTOR.setZero();
  for (Index n = 0; n < N; ++n) {
    const double* ex = s.EX.col(n).data();
    for (Index k = 0; k < K; ++k)
      if (is_nonzero(ex[k])) s.SAMPLES_IN_FACTOR(k) += 1.0;
  }
}

void count_loading_entries(ModelState& s) {
  const Index K = s.K, G = s.G;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads_for(double(K) * G))
  for (Index k = 0; k < K; ++k) {
    const double* lam = s.LAM.col(k).data();
    Index count = 0;
    for (Index g = 0; g < G; ++g) count += is_nonzero(lam[g]) ? 1 : 0;
    s.GENES_IN_LOADING(k) = static_cast<double>(count);
  }
}

// The compaction helpers move entry, row or column active[i] to position i.
// Since active is ascending (active[i] >= i), moving towards the front in
// ascending order never overwrites a survivor that is still to be moved.

void keep_entries(Vector& v, const std::vector<Index>& active) {
  const Index kept = static_cast<Index>(active.size());
  for (Index i = 0; i < kept; ++i) v(i) = v(active[i]);
  v.conservativeResize(kept);
}

// Columns are contiguous in column-major storage: shift them in place and
// shrink, which keeps the rows and needs no second copy of a G x K matrix.
void keep_columns(Matrix& m, const std::vector<Index>& active) {
  const Index kept = static_cast<Index>(active.size());
  for (Index i = 0; i < kept; ++i)
    if (active[i] != i) m.col(i) = m.col(active[i]);
  m.conservativeResize(m.rows(), kept);
}

// Rows are strided: build the smaller matrix (at most K x N) and swap it in.
void keep_rows(Matrix& m, const std::vector<Index>& active) {
  const Index kept = static_cast<Index>(active.size());
  Matrix out(kept, m.cols());
  for (Index c = 0; c < m.cols(); ++c)
    for (Index i = 0; i < kept; ++i) out(i, c) = m(active[i], c);
  m.swap(out);
}

void keep_rows_and_columns(Matrix& m, const std::vector<Index>& active) {
  const Index kept = static_cast<Index>(active.size());
  Matrix out(kept, kept);
  for (Index j = 0; j < kept; ++j)
    for (Index i = 0; i < kept; ++i) out(i, j) = m(active[i], active[j]);
  m.swap(out);
}

void compact(ModelState& s, const std::vector<Index>& active) {
  // Factor side.
  keep_rows(s.EX, active);
  keep_rows_and_columns(s.EXX, active);
  keep_rows(s.LAM_PSI_Y, active);
  keep_entries(s.TAU_X, active);
  keep_entries(s.PHI_X, active);
  keep_rows(s.DELTA_X, active);
  keep_rows(s.THETA_X, active);
  keep_columns(s.O, active);
  keep_columns(s.LOGO, active);
  keep_entries(s.SAMPLES_IN_FACTOR, active);
  keep_columns(s.SAMPLES_IN_FACTOR_TRACE, active);
  // Loading side.
  keep_columns(s.LAM, active);
  keep_rows_and_columns(s.LAM_PSI_LAM, active);
  keep_columns(s.PSI_Y_EX, active);
  keep_entries(s.TAU, active);
  keep_entries(s.PHI, active);
  keep_columns(s.DELTA, active);
  keep_columns(s.THETA, active);
  keep_columns(s.Z, active);
  keep_columns(s.LOGZ, active);
  keep_entries(s.GENES_IN_LOADING, active);
  keep_columns(s.GENES_IN_LOADING_TRACE, active);
  s.K = static_cast<int>(active.size());
}

}  // namespace

void prune_components(ModelState& s, int it) {
  count_factor_entries(s);
  s.SAMPLES_IN_FACTOR_TRACE.row(trace_row(it)) = s.SAMPLES_IN_FACTOR.transpose();
  count_loading_entries(s);
  s.GENES_IN_LOADING_TRACE.row(trace_row(it)) = s.GENES_IN_LOADING.transpose();

  // A component survives only when it is alive on both sides.
  std::vector<Index> active;
  active.reserve(static_cast<std::size_t>(s.K));
  for (Index k = 0; k < s.K; ++k)
    if (is_nonzero(s.GENES_IN_LOADING(k)) && is_nonzero(s.PHI(k)) &&
        is_nonzero(s.SAMPLES_IN_FACTOR(k)) && is_nonzero(s.PHI_X(k)))
      active.push_back(k);
  if (static_cast<Index>(active.size()) == s.K) return;
  compact(s, active);
}

}  // namespace sf
