#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "inference/factor_shrinkage.hpp"
#include "inference/factor_update.hpp"
#include "inference/loading_shrinkage.hpp"
#include "inference/loading_update.hpp"
#include "inference/mixture_update.hpp"
#include "inference/noise_update.hpp"
#include "inference/prune_components.hpp"
#include "inference/run_inference.hpp"
#include "model/model_state.hpp"
#include "support/make_state.hpp"
#include "support/reference_steps.hpp"

namespace sf {
namespace {

using test::make_state;
using test::randomise_state;

// Large enough for more than one block of genes, of samples and of products,
// each with a ragged last block.
constexpr int kG = 700;
constexpr int kN = 150;
constexpr int kK = 7;
constexpr int kRounds = 4;
constexpr double kRelTol = 1e-12;

ModelState random_state(std::uint64_t seed) {
  ModelState s = make_state(kG, kN, kK);
  randomise_state(s, seed, 0.3);
  return s;
}

void optimised_round(ModelState& s) {
  factor_update(s);
  loading_update(s);
  mixture_update(s);
  noise_update(s);
}

void reference_round(ModelState& s) {
  test::reference_factor_update(s);
  test::reference_loading_update(s);
  test::reference_mixture_update(s);
  test::reference_noise_update(s);
}

// Same shape, same zero pattern, same infinities, finite values within kRelTol
// of each other relative to the larger magnitude (at least 1).
void expect_close(const Matrix& got, const Matrix& want, const std::string& name) {
  ASSERT_EQ(got.rows(), want.rows()) << name;
  ASSERT_EQ(got.cols(), want.cols()) << name;
  int bad = 0;
  for (Index j = 0; j < want.cols(); ++j)
    for (Index i = 0; i < want.rows(); ++i) {
      const double g = got(i, j), w = want(i, j);
      const bool ok =
          (g == 0.0) == (w == 0.0) &&
          (std::isfinite(w) ? std::abs(g - w) <= kRelTol * std::max({std::abs(g), std::abs(w), 1.0})
                            : (g == w || (std::isnan(g) && std::isnan(w))));
      if (!ok && ++bad <= 3)
        ADD_FAILURE() << name << "(" << i << "," << j << "): " << g << " vs " << w;
    }
  EXPECT_EQ(bad, 0) << name;
}

#define EXPECT_MEMBERS(cmp, a, b)                                                                  \
  for (auto m : {&ModelState::LAM_PSI_Y, &ModelState::EX, &ModelState::EXX, &ModelState::PSI_Y_EX, \
                 &ModelState::LAM, &ModelState::LAM_PSI_LAM, &ModelState::LOGO, &ModelState::O,    \
                 &ModelState::LOGZ, &ModelState::Z})                                               \
    cmp((a).*m, (b).*m, "matrix");                                                                 \
  for (auto v :                                                                                    \
       {&ModelState::LOGPI_O, &ModelState::LOGPI_Z, &ModelState::PSI, &ModelState::PSI_INV})       \
    cmp(Matrix((a).*v), Matrix((b).*v), "vector");

TEST(ReferenceAgreement, OptimisedStepsMatchThePlainLoops) {
  ModelState fast = random_state(7);
  ModelState plain = random_state(7);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    optimised_round(fast);
    reference_round(plain);
    EXPECT_MEMBERS(expect_close, fast, plain);
  }
  // The state must exercise what it claims: switched-off entries and finite weights.
  EXPECT_GT((fast.EX.array() == 0.0).count(), 0);
  EXPECT_GT((fast.LAM.array() == 0.0).count(), 0);
  EXPECT_GT((fast.Z.row(0).array() < 1.0).count(), 0);
}

void expect_identical(const Matrix& a, const Matrix& b, const std::string& name) {
  ASSERT_EQ(a.rows(), b.rows()) << name;
  ASSERT_EQ(a.cols(), b.cols()) << name;
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(double) * a.size())) << name;
}

TEST(ReferenceAgreement, ResultsDoNotDependOnTheThreadCount) {
  const int saved = omp_get_max_threads();
  ModelState one = random_state(11);
  ModelState four = random_state(11);
  for (int round = 0; round < kRounds; ++round) {
    omp_set_num_threads(1);
    optimised_round(one);
    omp_set_num_threads(4);
    optimised_round(four);
  }
  omp_set_num_threads(saved);
  EXPECT_MEMBERS(expect_identical, one, four);
}

// Whole iterations from the seeded random start on a small low-rank input:
// shrinkage, pruning and the switch-offs take part, so the exact zeros and the
// component counts are compared as well as the values.
constexpr int kFitG = 300;
constexpr int kFitN = 80;
constexpr int kFitK = 6;
constexpr int kFitIterations = 40;
constexpr std::int64_t kFitSeed = 20240611;

ModelState fit_start() {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal;
  Matrix L(kFitG, 4), F(4, kFitN), noise(kFitG, kFitN);
  for (Index i = 0; i < L.size(); ++i) L.data()[i] = (i % 4 == 0) ? 0.0 : normal(rng);
  for (Index i = 0; i < F.size(); ++i) F.data()[i] = normal(rng);
  for (Index i = 0; i < noise.size(); ++i) noise.data()[i] = 0.5 * normal(rng);
  Matrix Y = L * F + noise;
  Vector mu = Y.rowwise().mean();
  Y.colwise() -= mu;
  return init_model_state(kFitG, kFitN, kFitK, std::move(Y), std::move(mu), kFitSeed);
}

void reference_iteration(ModelState& s, int it) {
  update_factor_scales(s);
  update_loading_scales(s);
  prune_components(s, it);
  update_factor_locals(s);
  update_loading_locals(s);
  reference_round(s);
}

void expect_same_counts(const ModelState& a, const ModelState& b) {
  ASSERT_EQ(a.K, b.K);
  EXPECT_EQ(a.GENES_IN_LOADING, b.GENES_IN_LOADING);
  EXPECT_EQ(a.SAMPLES_IN_FACTOR, b.SAMPLES_IN_FACTOR);
  EXPECT_EQ((a.THETA.array() == 0.0).count(), (b.THETA.array() == 0.0).count());
  EXPECT_EQ((a.THETA_X.array() == 0.0).count(), (b.THETA_X.array() == 0.0).count());
}

// Along the optimised trajectory, every iteration is also run by the plain
// loops from the same state. The two are not run side by side from the start:
// the early iterations of a fit from a random start magnify the last-bit
// differences of the products' summation orders far beyond 1e-12 within a few
// iterations, in any correct implementation.
TEST(ReferenceAgreement, WholeIterationsMatchThePlainLoops) {
  // A few threads: on a busy machine all of them would mostly wait for each
  // other on a problem this small.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(3);
  ModelState fast = fit_start();
  for (int it = 0; it < kFitIterations; ++it) {
    SCOPED_TRACE("iteration " + std::to_string(it));
    ModelState plain = fast;
    run_update_steps(fast, it);
    reference_iteration(plain, it);
    expect_same_counts(fast, plain);
    if (HasFatalFailure()) break;
    // Every member but the log weights LOGO and LOGZ: along a real fit they
    // are sums of terms of both signs up to 1e6 in size, whose cancellation
    // turns last-bit differences of the terms into 1e-12 of the sum. The
    // weights O and Z made from them are compared.
    for (auto m :
         {&ModelState::LAM_PSI_Y, &ModelState::EX, &ModelState::EXX, &ModelState::PSI_Y_EX,
          &ModelState::LAM, &ModelState::LAM_PSI_LAM, &ModelState::O, &ModelState::Z,
          &ModelState::THETA, &ModelState::THETA_X, &ModelState::DELTA, &ModelState::DELTA_X})
      expect_close(fast.*m, plain.*m, "matrix");
    for (auto v : {&ModelState::LOGPI_O, &ModelState::LOGPI_Z, &ModelState::PSI,
                   &ModelState::PSI_INV, &ModelState::PHI, &ModelState::PHI_X})
      expect_close(Matrix(fast.*v), Matrix(plain.*v), "vector");
  }
  omp_set_num_threads(saved);
}

TEST(ReferenceAgreement, WholeIterationsDoNotDependOnTheThreadCount) {
  const int saved = omp_get_max_threads();
  ModelState one = fit_start();
  ModelState four = fit_start();
  for (int it = 0; it < kFitIterations; ++it) {
    omp_set_num_threads(1);
    run_update_steps(one, it);
    omp_set_num_threads(4);
    run_update_steps(four, it);
  }
  omp_set_num_threads(saved);
  expect_same_counts(one, four);
  EXPECT_MEMBERS(expect_identical, one, four);
  for (auto m : {&ModelState::THETA, &ModelState::DELTA, &ModelState::THETA_X, &ModelState::DELTA_X,
                 &ModelState::GENES_IN_LOADING_TRACE, &ModelState::SAMPLES_IN_FACTOR_TRACE})
    expect_identical(one.*m, four.*m, "trace or local");
}

}  // namespace
}  // namespace sf
