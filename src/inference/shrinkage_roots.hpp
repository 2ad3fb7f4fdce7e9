#pragma once

// Scalar arithmetic of the shrinkage hierarchy, shared by the factor side
// (rows of EX, weights O, N samples) and the loading side (columns of LAM,
// weights Z, G genes). Both sides are the same algebra with rows and columns
// swapped; each formula here is written once, in its exact evaluation order.

#include <cmath>

#include "core/constants.hpp"
#include "model/model_state.hpp"
#include "numeric/parallel.hpp"

namespace sf {
namespace shrinkage {

// Shape of the global scale's posterior: 0.5 from its own prior and 0.5 for
// each of the K component rates it governs. Both sides of one iteration form
// it from the same K (pruning comes after both scale steps).
inline double global_numerator(int K) { return kGammaShape + kGammaShape * static_cast<double>(K); }

// ETA := A / (GAMMA + S), GAMMA = 1 / (1 + ETA) from the value before the step.
inline double global_scale(double A, double eta_before, double tau_sum) {
  return A / (kTopRate / (kTopRate + eta_before) + tau_sum);
}

// TAU(k) := 1 / (ETA + PHI(k)).
inline double component_rate(double eta, double phi) { return 1.0 / (eta + phi); }

// Linear coefficient p of the PHI quadratic; `count` is N (factor side) or G
// (loading side).
inline double phi_linear_term(double sparse_weight, double dense_weight, int count) {
  return (kGammaShape * sparse_weight - kGammaShape * dense_weight) * static_cast<double>(count) -
         kGammaShape;
}

// Positive root x of (b + tau) x^2 - p x - dense_weight * q / 2 = 0, floored
// at 1e-10. The test is written so that a NaN passes the floor unchanged:
// pruning then drops the component.
inline double phi_root(double p, double b, double q, double tau, double dense_weight) {
  const double c = 2.0 * (b + tau);
  double phi = (std::sqrt(q * c * dense_weight + p * p) + p) / c;
  if (kPhiFloor > phi) phi = kPhiFloor;
  return phi;
}

// DELTA := 1 / (THETA + PHI), with THETA from the previous iteration.
inline double entry_rate(double theta, double phi) { return 1.0 / (theta + phi); }

// Positive root x of delta x^2 + x - value^2 / 2 = 0, evaluated exactly as
// ((sqrt(((value * 8) * value) * delta + 4) - 2) * 0.25) / delta. When
// 8 value^2 delta is below about 1.3e-15 the square root is exactly 2 and the
// result exactly 0: that cancellation is what switches an entry off for good,
// so the expression must not be rearranged into a cancellation-free form.
inline double theta_root(double value, double delta) {
  return ((std::sqrt(((value * 8.0) * value) * delta + 4.0) - 2.0) * 0.25) / delta;
}

// The scale step of one side: ETA, then all K rates TAU, then every PHI(k).
// delta_sum(k) is the sum of component k's DELTA entries, squared_norm(k) the
// squared norm of its loadings or factor values, each accumulated in a fixed
// order. `weights` is the 2 x K mixture matrix (row 0 sparse, row 1 dense).
template <class DeltaSum, class SquaredNorm>
void update_scales(double& eta, Vector& tau, Vector& phi, const Matrix& weights, int K, int count,
                   DeltaSum delta_sum, SquaredNorm squared_norm) {
  double tau_sum = 0.0;
  for (Index k = 0; k < K; ++k) tau_sum += tau(k);
  eta = global_scale(global_numerator(K), eta, tau_sum);
  if (K == 0) return;

  // Every rate is set before any PHI changes.
  for (Index k = 0; k < K; ++k) tau(k) = component_rate(eta, phi(k));

    // Components are independent of each other here, so they can run in
    // parallel, handed out one at a time.
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads_for(4.0 * K * count))
  for (Index k = 0; k < K; ++k) {
    const double p = phi_linear_term(weights(0, k), weights(1, k), count);
    const double b = weights(0, k) * delta_sum(k);
    const double q = squared_norm(k);
    phi(k) = phi_root(p, b, q, tau(k), weights(1, k));
  }
}

}  // namespace shrinkage
}  // namespace sf
