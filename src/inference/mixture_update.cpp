// Sparse/dense mixture update, for each component k on each side (loading
// side shown; the factor side is the same over samples n with EX, THETA_X,
// DELTA_X, PHI_X, O, LOGO, LOGPI_O):
//
//   LOGZ(0,k) = LOGPI_Z(0) + sum_g [ log N(LAM(g,k); 0, THETA(g,k))
//                 + log Ga(THETA(g,k); 1/2, DELTA(g,k)) + log Ga(DELTA(g,k); 1/2, PHI(k)) ]
//   LOGZ(1,k) = LOGPI_Z(1) + sum_g log N(LAM(g,k); 0, PHI(k))
//   Z(0,k) = 1 / (exp(LOGZ(1,k) - LOGZ(0,k)) + 1),   Z(1,k) = 1 - Z(0,k)
//   LOGPI_Z = (digamma(A) - digamma(A + B), digamma(B) - digamma(A + B)),
//   A = 1 + sum_k Z(0,k),  B = 1 + sum_k Z(1,k)
//
// N(x; 0, v) is the normal density of variance v (log_norm), Ga(x; a, b) the
// gamma density of shape a and rate b (log_gamma); LOGPI_Z is the expected
// log of the Beta(A, B) mixture proportions (docs/model.md).
#include "inference/mixture_update.hpp"

#include <gsl/gsl_sf_psi.h>

#include <cmath>

#include "core/constants.hpp"
#include "numeric/helpers.hpp"
#include "numeric/parallel.hpp"

namespace sf {

namespace {

// Log weights of component k on one side: L(0,k) for its sparse form, L(1,k)
// for its dense form. For item i, at(k, i) yields the coefficient, its local
// variance and its local rate (in this order); p is the component's
// parameter, q0 and q1 the side's log proportions. Every item takes part,
// zeros included: a switched-off coefficient scores +infinity in the sparse
// row and makes its component certainly sparse. The sums keep the ascending
// item order. Each logarithm is taken once: log(p) for the component, log of
// the variance and of the rate for each item, and handed to the densities
// that use it twice.
template <class At>
void component_logs(int k, int items, At& at, double p, double q0, double q1, Matrix& L) {
  double sparse = q0;
  double dense = q1;
  const double log_p = std::log(p);
  for (int i = 0; i < items; ++i) {
    double coefficient, variance, rate;
    at(k, i, coefficient, variance, rate);
    const double log_variance = std::log(variance);
    const double log_rate = std::log(rate);
    sparse = ((sparse + log_norm_with_log(coefficient, 0.0, variance, log_variance)) +
              log_gamma_with_logs(variance, kGammaShape, rate, log_variance, log_rate)) +
             log_gamma_with_logs(rate, kGammaShape, p, log_rate, log_p);
    dense = dense + log_norm_with_log(coefficient, 0.0, p, log_p);
  }
  L(0, k) = sparse;
  L(1, k) = dense;
}

// Weights W from the log weights L, and the new log proportions Q.
void finish_side(int K, const Matrix& L, Matrix& W, Vector& Q) {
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
  const int K = s.K;
  auto factor_at = [&s](int k, int n, double& c, double& v, double& r) {
    c = s.EX(k, n);
    v = s.THETA_X(k, n);
    r = s.DELTA_X(k, n);
  };
  auto loading_at = [&s](int k, int g, double& c, double& v, double& r) {
    c = s.LAM(g, k);
    v = s.THETA(g, k);
    r = s.DELTA(g, k);
  };
  // The two sides read and write disjoint members, so all their components
  // form one loop: the costly loading-side ones (G items each) first, then
  // the factor-side ones (N items each) fill the gaps.
  const double fo0 = s.LOGPI_O(0), fo1 = s.LOGPI_O(1);
  const double lz0 = s.LOGPI_Z(0), lz1 = s.LOGPI_Z(1);
#pragma omp parallel for schedule(dynamic, 1) \
    num_threads(threads_for(100.0 * K * (double(s.G) + s.N)))
  for (int task = 0; task < 2 * K; ++task) {
    if (task < K)
      component_logs(task, s.G, loading_at, s.PHI(task), lz0, lz1, s.LOGZ);
    else
      component_logs(task - K, s.N, factor_at, s.PHI_X(task - K), fo0, fo1, s.LOGO);
  }
  finish_side(K, s.LOGO, s.O, s.LOGPI_O);
  finish_side(K, s.LOGZ, s.Z, s.LOGPI_Z);
}

}  // namespace sf
