/*
 * Builds model states for tests: bare, numbered with distinct values, or random. Two tables of
 * member pointers list the matrices and vectors with a component dimension, and
 * fill_distinct_values and the tests loop over them. The fillers write into the sizes a state
 * already has, so it must be created first.
 */
#include "support/make_state.hpp"

#include <random>
#include <utility>

namespace sf::test {
namespace {

// Goes down the columns and advances next by reference, so numbering runs on across objects: a 2 x
// 2 matrix starting at 1 gets 1, 2 then 3, 4, and the next object begins at 5.
template <class Dense>
void fill_distinct(Dense& m, double& next) {
  for (Index j = 0; j < m.cols(); ++j)
    for (Index i = 0; i < m.rows(); ++i) m(i, j) = next++;
}

}  // namespace

ModelState make_state(int G, int N, int K) {
  return create_model_state(Matrix::Zero(G, N), Vector::Zero(G), K);
}

void fill_distinct_values(ModelState& s) {
  double next = 1.0;
  fill_distinct(s.Y, next);
  fill_distinct(s.mu, next);
  // PSI and PSI_INV get unrelated numbers here, not reciprocals.
  fill_distinct(s.PSI, next);
  fill_distinct(s.PSI_INV, next);
  for (const ComponentMatrix& m : component_matrices()) fill_distinct(s.*m.member, next);
  for (const ComponentVector& v : component_vectors()) fill_distinct(s.*v.member, next);
  fill_distinct(s.LOGPI_Z, next);
  fill_distinct(s.LOGPI_O, next);
  s.ETA = 1.0;
  s.ETA_X = 1.0;
}

void randomise_state(ModelState& s, std::uint64_t seed, double zero_fraction) {
  // One generator feeds everything, so reordering the loops changes the state a given seed yields.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto positive = [&](double lo, double hi) { return lo + (hi - lo) * unit(rng); };
  for (double& v : s.Y.reshaped()) v = normal(rng);
  for (double& v : s.LAM.reshaped()) v = normal(rng);
  for (double& v : s.EX.reshaped()) v = normal(rng);
  for (double& v : s.PSI) v = positive(0.5, 2.0);
  for (int g = 0; g < s.G; ++g) s.PSI_INV(g) = 1.0 / s.PSI(g);
  for (int g = 0; g < s.G; ++g)
    for (int k = 0; k < s.K; ++k) {
      // Zeros fall only in odd components, so even ones stay fully active. Even k skips the test
      // draw and a zeroed entry skips the value draw, so a change to this condition shifts the
      // values drawn later.
      s.THETA(g, k) = (k % 2 == 1 && unit(rng) < zero_fraction) ? 0.0 : positive(0.2, 3.0);
      s.DELTA(g, k) = positive(0.2, 3.0);
    }
  for (int k = 0; k < s.K; ++k)
    for (int n = 0; n < s.N; ++n) {
      s.THETA_X(k, n) = (k % 2 == 1 && unit(rng) < zero_fraction) ? 0.0 : positive(0.2, 3.0);
      s.DELTA_X(k, n) = positive(0.2, 3.0);
    }
  for (int k = 0; k < s.K; ++k) {
    s.PHI(k) = positive(0.2, 3.0);
    s.PHI_X(k) = positive(0.2, 3.0);
    s.Z(0, k) = unit(rng);
    // Each column of Z sums to one, for example 0.3 and 0.7.
    s.Z(1, k) = 1.0 - s.Z(0, k);
    s.O(0, k) = unit(rng);
    s.O(1, k) = 1.0 - s.O(0, k);
  }
  // Comes after LAM and PSI_INV are final, so the product agrees with them.
  s.LAM_PSI_LAM = s.LAM.transpose() * s.PSI_INV.asDiagonal() * s.LAM;
  for (double& v : s.EXX.reshaped()) v = normal(rng);  // rebuilt by the factor update
}

const std::vector<ComponentMatrix>& component_matrices() {
  using A = ComponentAxis;
  // Built on the first call and kept for the whole run, so the returned reference stays valid. The
  // axis says which dimension runs over components: columns for the G x K LAM, rows for the K x N
  // EX, both for the K x K EXX.
  static const std::vector<ComponentMatrix> all = {
      {"EX", &ModelState::EX, A::kRows},
      {"EXX", &ModelState::EXX, A::kRowsAndColumns},
      {"LAM_PSI_Y", &ModelState::LAM_PSI_Y, A::kRows},
      {"LAM", &ModelState::LAM, A::kColumns},
      {"LAM_PSI_LAM", &ModelState::LAM_PSI_LAM, A::kRowsAndColumns},
      {"PSI_Y_EX", &ModelState::PSI_Y_EX, A::kColumns},
      {"DELTA_X", &ModelState::DELTA_X, A::kRows},
      {"THETA_X", &ModelState::THETA_X, A::kRows},
      {"DELTA", &ModelState::DELTA, A::kColumns},
      {"THETA", &ModelState::THETA, A::kColumns},
      {"Z", &ModelState::Z, A::kColumns},
      {"LOGZ", &ModelState::LOGZ, A::kColumns},
      {"O", &ModelState::O, A::kColumns},
      {"LOGO", &ModelState::LOGO, A::kColumns},
      {"GENES_IN_LOADING_TRACE", &ModelState::GENES_IN_LOADING_TRACE, A::kColumns},
      {"SAMPLES_IN_FACTOR_TRACE", &ModelState::SAMPLES_IN_FACTOR_TRACE, A::kColumns},
  };
  return all;
}

const std::vector<ComponentVector>& component_vectors() {
  // One entry per component, so no axis is needed.
  static const std::vector<ComponentVector> all = {
      {"TAU_X", &ModelState::TAU_X},
      {"PHI_X", &ModelState::PHI_X},
      {"TAU", &ModelState::TAU},
      {"PHI", &ModelState::PHI},
      {"GENES_IN_LOADING", &ModelState::GENES_IN_LOADING},
      {"SAMPLES_IN_FACTOR", &ModelState::SAMPLES_IN_FACTOR},
  };
  return all;
}

}  // namespace sf::test
