// Loading-side shrinkage (the formulas, shared with the factor side, are in
// shrinkage_roots.hpp; docs/model.md has the model):
//
//   scales:  ETA := (1/2 + K/2) / (1 / (1 + ETA) + sum_k TAU(k))
//            TAU(k) := 1 / (ETA + PHI(k))
//            PHI(k) := positive root of (b + TAU(k)) x^2 - p x - Z(1,k) q / 2,
//              p = (Z(0,k) - Z(1,k)) G / 2 - 1/2,  b = Z(0,k) sum_g DELTA(g,k),
//              q = sum_g LAM(g,k)^2,  at least 1e-10
//   locals:  DELTA(g,k) := 1 / (THETA(g,k) + PHI(k))
//            THETA(g,k) := positive root of DELTA x^2 + x - LAM(g,k)^2 / 2
#include "inference/loading_shrinkage.hpp"

#include <algorithm>

#include "inference/shrinkage_roots.hpp"
#include "numeric/parallel.hpp"

namespace sf {
namespace {

// Genes per work unit of the element-wise pass: columns are cut into fixed
// blocks so that a few components still spread over many threads.
constexpr Index kLocalsGeneBlock = 4096;

}  // namespace

void update_loading_scales(ModelState& s) {
  const Matrix& delta = s.DELTA;
  const Matrix& lam = s.LAM;
  const Index G = s.G;
  // Sums down column k of the G x K loading-side objects, genes in ascending order.
  auto column_delta_sum = [&](Index k) {
    const double* d = delta.col(k).data();
    double sum = 0.0;
    for (Index g = 0; g < G; ++g) sum += d[g];
    return sum;
  };
  auto column_squared_norm = [&](Index k) {
    const double* l = lam.col(k).data();
    double sum = 0.0;
    for (Index g = 0; g < G; ++g) sum += l[g] * l[g];
    return sum;
  };
  shrinkage::update_scales(s.ETA, s.TAU, s.PHI, s.Z, s.K, s.G, column_delta_sum,
                           column_squared_norm);
}

void update_loading_locals(ModelState& s) {
  const Index K = s.K, G = s.G;
  const Index blocks = (G + kLocalsGeneBlock - 1) / kLocalsGeneBlock;
  // Element-wise like the factor side: DELTA then THETA for each entry, which
  // gives the values of two full passes whatever the order or thread count.
#pragma omp parallel for collapse(2) schedule(dynamic, 1) num_threads(threads_for(30.0 * G * K))
  for (Index k = 0; k < K; ++k) {
    for (Index b = 0; b < blocks; ++b) {
      const double phi = s.PHI(k);
      const double* lam = s.LAM.col(k).data();
      double* delta = s.DELTA.col(k).data();
      double* theta = s.THETA.col(k).data();
      const Index end = std::min(G, (b + 1) * kLocalsGeneBlock);
      for (Index g = b * kLocalsGeneBlock; g < end; ++g) {
        delta[g] = shrinkage::entry_rate(theta[g], phi);
        theta[g] = shrinkage::theta_root(lam[g], delta[g]);
      }
    }
  }
}

}  // namespace sf
