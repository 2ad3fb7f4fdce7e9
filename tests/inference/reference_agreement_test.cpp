#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "inference/factor_update.hpp"
#include "inference/loading_update.hpp"
#include "inference/mixture_update.hpp"
#include "inference/noise_update.hpp"
#include "support/reference_steps.hpp"

namespace sf {
namespace {

using test::make_update_state;
using test::randomise_update_state;

// Large enough for more than one block of genes, of samples and of products,
// each with a ragged last block.
constexpr int kG = 700;
constexpr int kN = 150;
constexpr int kK = 7;
constexpr int kRounds = 4;
constexpr double kRelTol = 1e-12;

ModelState random_state(std::uint64_t seed) {
  ModelState s = make_update_state(kG, kN, kK);
  randomise_update_state(s, seed, 0.3);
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
      const bool ok = (g == 0.0) == (w == 0.0) &&
                      (std::isfinite(w) ? std::abs(g - w) <= kRelTol * std::max({std::abs(g), std::abs(w), 1.0})
                                        : (g == w || (std::isnan(g) && std::isnan(w))));
      if (!ok && ++bad <= 3) ADD_FAILURE() << name << "(" << i << "," << j << "): " << g << " vs " << w;
    }
  EXPECT_EQ(bad, 0) << name;
}

#define EXPECT_MEMBERS(cmp, a, b)                                                             \
  for (auto m : {&ModelState::LAM_PSI_Y, &ModelState::EX, &ModelState::EXX, &ModelState::PSI_Y_EX, \
                 &ModelState::LAM, &ModelState::LAM_PSI_LAM, &ModelState::LOGO, &ModelState::O,   \
                 &ModelState::LOGZ, &ModelState::Z})                                              \
    cmp((a).*m, (b).*m, "matrix");                                                                \
  for (auto v : {&ModelState::LOGPI_O, &ModelState::LOGPI_Z, &ModelState::PSI, &ModelState::PSI_INV}) \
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

}  // namespace
}  // namespace sf
