/*
 * Checks mixture_update against closed forms for the log weights, the normalised weights O and Z,
 * and the log proportions LOGPI_O and LOGPI_Z. The proportions stored in the state enter the
 * weights, and the new weights then give new proportions, so one call covers the whole chain.
 */
#include "inference/mixture_update.hpp"

#include <gsl/gsl_sf_psi.h>
#include <gtest/gtest.h>

#include <cmath>

#include "core/constants.hpp"
#include "support/make_state.hpp"

namespace sf {
namespace {

using test::make_state;

constexpr double kLogGammaHalf = 0.5723649429247001;
constexpr double kEulerGamma = 0.5772156649015329;
constexpr double kPi = 3.141592653589793;

TEST(MixtureUpdate, WorkedFactorExample) {
  ModelState s = make_state(1, 1, 1);
  s.EX(0, 0) = 0.5;
  mixture_update(s);
  // Half of 0.5 squared gives the 0.125. Both weights share this normal term; the sparse one adds
  // 2 * (-1 - 0.5724) = -3.145, which takes -1.737 to -4.882.
  const double sparse = kLogHalf + (-0.125 + kNegHalfLogTwoPi) + 2.0 * (-1.0 - kLogGammaHalf);
  const double dense = kLogHalf + (-0.125 + kNegHalfLogTwoPi);
  EXPECT_NEAR(s.LOGO(0, 0), sparse, 1e-12);
  EXPECT_NEAR(s.LOGO(0, 0), -4.882, 1e-3);
  EXPECT_NEAR(s.LOGO(1, 0), dense, 1e-12);
  EXPECT_NEAR(s.LOGO(1, 0), -1.737, 1e-3);
  // The difference dense - sparse is 2 + log(pi), so the ratio is pi * exp(2), about 23.2, and the
  // sparse weight about 0.041.
  const double w = 1.0 / (kPi * std::exp(2.0) + 1.0);
  EXPECT_NEAR(s.O(0, 0), w, 1e-12);
  EXPECT_EQ(s.O(1, 0), 1.0 - s.O(0, 0));
  EXPECT_NEAR(s.LOGPI_O(0), -1.434, 1e-3);
  EXPECT_NEAR(s.LOGPI_O(1), -0.527, 1e-3);
  // A = 1 + O(0,0), B = 1 + O(1,0), A + B = 3 and S = psi(3) = 1.5 - gamma.
  const double S = 1.5 - kEulerGamma;
  EXPECT_NEAR(s.LOGPI_O(0), gsl_sf_psi(1.0 + s.O(0, 0)) - S, 1e-12);
  EXPECT_NEAR(s.LOGPI_O(1), gsl_sf_psi(1.0 + s.O(1, 0)) - S, 1e-12);
}

TEST(MixtureUpdate, ZeroVarianceMakesEveryComponentSparse) {
  const int K = 50;
  ModelState s = make_state(3, 2, K);
  s.LAM.setConstant(0.3);
  s.THETA.row(1).setZero();  // one switched-off loading in every component
  s.LAM.row(1).setZero();
  mixture_update(s);
  // With all 50 components sparse the counts are 51 and 1, total 52: psi(51) - psi(52) = -1/51,
  // and psi(1) - psi(52) is minus the harmonic sum up to 51.
  double harmonic = 0.0;
  for (int i = 1; i <= K + 1; ++i) harmonic += 1.0 / i;
  for (int k = 0; k < K; ++k) {
    EXPECT_EQ(s.LOGZ(0, k), INFINITY);
    EXPECT_EQ(s.Z(0, k), 1.0);
    EXPECT_EQ(s.Z(1, k), 0.0);
  }
  EXPECT_NEAR(s.LOGPI_Z(0), -1.0 / (K + 1), 1e-12);
  EXPECT_NEAR(s.LOGPI_Z(1), -harmonic, 1e-12);
}

TEST(MixtureUpdate, LogProportionsDecideExtremeWeightsWithoutClamping) {
  struct Case {
    double q0, q1, want_sparse;
  } cases[] = {
      {-1000.0, 0.0, 0.0},  // exp overflows to +inf: certainly dense
      {0.0, -1000.0, 1.0},  // exp underflows to 0: certainly sparse
  };
  for (const Case& c : cases) {
    ModelState s = make_state(1, 1, 1);
    s.LOGPI_O << c.q0, c.q1;
    mixture_update(s);
    EXPECT_EQ(s.O(0, 0), c.want_sparse) << c.q0;
    EXPECT_EQ(s.O(1, 0), 1.0 - c.want_sparse) << c.q0;
  }
}

// Both counts stay at 1, and psi(1) - psi(2) = -1.
TEST(MixtureUpdate, NoComponentsGivesMinusOne) {
  ModelState s = make_state(2, 2, 0);
  mixture_update(s);
  for (double q : {s.LOGPI_O(0), s.LOGPI_O(1), s.LOGPI_Z(0), s.LOGPI_Z(1)})
    EXPECT_NEAR(q, -1.0, 1e-14);
}

}  // namespace
}  // namespace sf
