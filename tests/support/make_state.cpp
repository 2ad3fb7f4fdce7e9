#include "support/make_state.hpp"

#include <utility>

namespace sf {
namespace testing {
namespace {

template <class Dense>
void fill_distinct(Dense& m, double& next) {
  for (Index j = 0; j < m.cols(); ++j)
    for (Index i = 0; i < m.rows(); ++i) m(i, j) = next++;
}

}  // namespace

ModelState make_state(int G, int N, int K) {
  double next = 1.0;
  Matrix Y(G, N);
  Vector mu(G);
  fill_distinct(Y, next);
  fill_distinct(mu, next);
  ModelState s = create_model_state(std::move(Y), std::move(mu), K);
  fill_distinct(s.PSI, next);
  fill_distinct(s.PSI_INV, next);
  for (const ComponentMatrix& m : component_matrices()) fill_distinct(s.*m.member, next);
  for (const ComponentVector& v : component_vectors()) fill_distinct(s.*v.member, next);
  fill_distinct(s.LOGPI_Z, next);
  fill_distinct(s.LOGPI_O, next);
  s.ETA = 1.0;
  s.ETA_X = 1.0;
  return s;
}

const std::vector<ComponentMatrix>& component_matrices() {
  using A = ComponentAxis;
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

}  // namespace testing
}  // namespace sf
