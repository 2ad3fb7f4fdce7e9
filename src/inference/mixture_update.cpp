#include "inference/mixture_update.hpp"

#include <gsl/gsl_sf_psi.h>

#include "core/constants.hpp"
#include "numeric/helpers.hpp"
#include "numeric/parallel.hpp"

namespace sf {

namespace {

// One side of the mixture. For component k and item i, at(k, i) yields the
// coefficient, its local variance, its local rate (in this order); P is the
// per-component parameter. L, W and Q are LOGO/O/LOGPI_O or LOGZ/Z/LOGPI_Z.
template <class At>
void update_side(int K, int items, At&& at, const Vector& P, Matrix& L, Matrix& W, Vector& Q) {
  const double q0 = Q(0);
  const double q1 = Q(1);
  // Every item takes part, zeros included: a switched-off coefficient scores
  // +infinity in the sparse row and makes its component certainly sparse.
  // Each component's sums keep the ascending item order.
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads_for(100.0 * K * items))
  for (int k = 0; k < K; ++k) {
    double sparse = q0;
    double dense = q1;
    const double p = P(k);
    for (int i = 0; i < items; ++i) {
      double coefficient, variance, rate;
      at(k, i, coefficient, variance, rate);
      sparse = ((sparse + log_norm(coefficient, 0.0, variance)) +
                log_gamma(variance, kGammaShape, rate)) +
               log_gamma(rate, kGammaShape, p);
      dense = dense + log_norm(coefficient, 0.0, p);
    }
    L(0, k) = sparse;
    L(1, k) = dense;
  }
  double a = kSparsePseudoCount;
  double b = kDensePseudoCount;
  for (int k = 0; k < K; ++k) {
    W(0, k) = 1.0 / (std::exp(L(1, k) - L(0, k)) + 1.0);
    W(1, k) = 1.0 - W(0, k);
    a += W(0, k);
    b += W(1, k);
  }
  const double total = gsl_sf_psi(a + b);
  Q(0) = gsl_sf_psi(a) - total;
  Q(1) = gsl_sf_psi(b) - total;
}

}  // namespace

void mixture_update(ModelState& s) {
  update_side(
      s.K, s.N,
      [&s](int k, int j, double& c, double& v, double& r) {
        c = s.EX(k, j);
        v = s.THETA_X(k, j);
        r = s.DELTA_X(k, j);
      },
      s.PHI_X, s.LOGO, s.O, s.LOGPI_O);
  update_side(
      s.K, s.G,
      [&s](int k, int g, double& c, double& v, double& r) {
        c = s.LAM(g, k);
        v = s.THETA(g, k);
        r = s.DELTA(g, k);
      },
      s.PHI, s.LOGZ, s.Z, s.LOGPI_Z);
}

}  // namespace sf
