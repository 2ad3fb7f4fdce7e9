#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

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
using test::StepBounds;

// The comparison allows twice each first-order bound, for the products of two
// rounding errors the bounds leave out (tests/support/reference_steps.cpp).
constexpr double kSecondOrderAllowance = 2.0;

// Large enough for more than one block of genes, of samples and of products,
// each with a ragged last block.
constexpr int kG = 700;
constexpr int kN = 150;
constexpr int kK = 7;
constexpr int kRounds = 4;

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

// Every matrix and vector of the state, by name.
std::vector<std::pair<std::string, Matrix>> members(const ModelState& s) {
  std::vector<std::pair<std::string, Matrix>> all = {{"Y", s.Y},
                                                     {"mu", s.mu},
                                                     {"PSI", s.PSI},
                                                     {"PSI_INV", s.PSI_INV},
                                                     {"LOGPI_Z", s.LOGPI_Z},
                                                     {"LOGPI_O", s.LOGPI_O}};
  for (const auto& m : test::component_matrices()) all.emplace_back(m.name, s.*m.member);
  for (const auto& v : test::component_vectors()) all.emplace_back(v.name, s.*v.member);
  return all;
}

struct Agreement {
  int bad = 0;
  double worst_ratio = 0.0;  // largest |difference| / bound over the checked entries
  int checked = 0;           // entries compared against a finite bound
};

// Member by member: within its bound where the step has one (infinities and
// NaN identical), identical where it has none.
Agreement compare(const ModelState& got, const ModelState& want, const StepBounds& bounds) {
  Agreement out;
  EXPECT_EQ(got.K, want.K);
  EXPECT_EQ(got.ETA, want.ETA);
  EXPECT_EQ(got.ETA_X, want.ETA_X);
  const auto g_all = members(got), w_all = members(want);
  for (std::size_t m = 0; m < w_all.size(); ++m) {
    const std::string& name = w_all[m].first;
    const Matrix& g = g_all[m].second;
    const Matrix& w = w_all[m].second;
    EXPECT_EQ(g.rows(), w.rows()) << name;
    EXPECT_EQ(g.cols(), w.cols()) << name;
    if (g.rows() != w.rows() || g.cols() != w.cols()) continue;
    const auto found = bounds.of.find(name);
    const Matrix* bound = found == bounds.of.end() ? nullptr : &found->second;
    if (bound && (bound->rows() != w.rows() || bound->cols() != w.cols())) {
      ADD_FAILURE() << "the bound of " << name << " has another shape";
      continue;
    }
    for (Index j = 0; j < w.cols(); ++j)
      for (Index i = 0; i < w.rows(); ++i) {
        const double a = g(i, j), b = w(i, j);
        bool ok;
        if (!bound || !std::isfinite(a) || !std::isfinite(b)) {
          ok = a == b || (std::isnan(a) && std::isnan(b));
        } else {
          const double e = (*bound)(i, j);
          ok = std::abs(a - b) <= kSecondOrderAllowance * e;
          if (std::isfinite(e) && e > 0.0) {
            out.worst_ratio = std::max(out.worst_ratio, std::abs(a - b) / e);
            ++out.checked;
          }
        }
        if (!ok && ++out.bad <= 3)
          ADD_FAILURE() << name << "(" << i << "," << j << "): " << a << " vs " << b << ", bound "
                        << (bound ? (*bound)(i, j) : 0.0);
      }
  }
  return out;
}

// One step of the optimised code against the plain loops, both from the same
// state; the optimised state goes on.
struct Step {
  const char* name;
  void (*fast)(ModelState&);
  void (*reference)(ModelState&, StepBounds*);
};

const Step kSteps[] = {
    {"factor_update", factor_update, test::reference_factor_update},
    {"loading_update", loading_update, test::reference_loading_update},
    {"mixture_update", mixture_update, test::reference_mixture_update},
    {"noise_update", noise_update, test::reference_noise_update},
};

// Runs the four solving steps on s and checks each against the plain loops
// from the same starting state. Returns the largest difference / bound.
double check_steps(ModelState& s) {
  double worst = 0.0;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    ModelState plain = s;
    StepBounds bounds;
    step.reference(plain, &bounds);
    step.fast(s);
    EXPECT_EQ(bounds.unchecked_items, 0) << "systems too badly conditioned for the bound";
    const Agreement a = compare(s, plain, bounds);
    EXPECT_EQ(a.bad, 0);
    EXPECT_GT(a.checked, 0);
    worst = std::max(worst, a.worst_ratio);
  }
  return worst;
}

// Each step is compared from the same state, so each comparison sees only
// that step's rounding: run side by side from the start, the two would drift
// apart as any two correct evaluations of a fit from a random start do.
TEST(ReferenceAgreement, OptimisedStepsMatchThePlainLoops) {
  ModelState fast = random_state(7);
  double worst = 0.0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    worst = std::max(worst, check_steps(fast));
  }
  RecordProperty("worst_difference_over_bound", std::to_string(worst));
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

#define EXPECT_MEMBERS(cmp, a, b)                                                                  \
  for (auto m : {&ModelState::LAM_PSI_Y, &ModelState::EX, &ModelState::EXX, &ModelState::PSI_Y_EX, \
                 &ModelState::LAM, &ModelState::LAM_PSI_LAM, &ModelState::LOGO, &ModelState::O,    \
                 &ModelState::LOGZ, &ModelState::Z})                                               \
    cmp((a).*m, (b).*m, "matrix");                                                                 \
  for (auto v :                                                                                    \
       {&ModelState::LOGPI_O, &ModelState::LOGPI_Z, &ModelState::PSI, &ModelState::PSI_INV})       \
    cmp(Matrix((a).*v), Matrix((b).*v), "vector");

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

void expect_same_counts(const ModelState& a, const ModelState& b) {
  ASSERT_EQ(a.K, b.K);
  EXPECT_EQ(a.GENES_IN_LOADING, b.GENES_IN_LOADING);
  EXPECT_EQ(a.SAMPLES_IN_FACTOR, b.SAMPLES_IN_FACTOR);
  EXPECT_EQ((a.THETA.array() == 0.0).count(), (b.THETA.array() == 0.0).count());
  EXPECT_EQ((a.THETA_X.array() == 0.0).count(), (b.THETA_X.array() == 0.0).count());
}

// Whole iterations from the seeded random start on a small low-rank input:
// shrinkage, pruning and the switch-offs take part, so the systems are those
// of a real fit, with entries switched off and prior terms of every size.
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

// Along the optimised trajectory, every solving step of every iteration is
// also run by the plain loops from the same state.
TEST(ReferenceAgreement, WholeIterationsMatchThePlainLoops) {
  // A few threads: on a busy machine all of them would mostly wait for each
  // other on a problem this small.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(3);
  ModelState fast = fit_start();
  double worst = 0.0;
  for (int it = 0; it < kFitIterations; ++it) {
    SCOPED_TRACE("iteration " + std::to_string(it));
    update_factor_scales(fast);
    update_loading_scales(fast);
    prune_components(fast, it);
    update_factor_locals(fast);
    update_loading_locals(fast);
    worst = std::max(worst, check_steps(fast));
    if (HasFailure()) break;
  }
  RecordProperty("worst_difference_over_bound", std::to_string(worst));
  omp_set_num_threads(saved);
  // A fit that switched entries off and kept components.
  EXPECT_GT((fast.THETA.array() == 0.0).count(), 0);
  EXPECT_GT(fast.K, 0);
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
