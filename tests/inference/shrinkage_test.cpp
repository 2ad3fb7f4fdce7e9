#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <utility>

#include "inference/factor_shrinkage.hpp"
#include "inference/loading_shrinkage.hpp"
#include "support/make_state.hpp"

namespace sf {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kFloor = 1e-10;

ModelState started(int G, int N, int K) {
  return init_model_state(G, N, K, Matrix::Zero(G, N), Vector::Zero(G), 12345);
}

double sum_of_squares(const Matrix& m) {
  double sum = 0.0;
  for (Index j = 0; j < m.cols(); ++j)
    for (Index i = 0; i < m.rows(); ++i) sum += m(i, j) * m(i, j);
  return sum;
}

// Relative residual of a x^2 + b x + c = 0 at x.
double residual(double a, double b, double c, double x) {
  return std::abs(a * x * x + b * x + c) / (std::abs(a * x * x) + std::abs(b * x) + std::abs(c));
}

TEST(ShrinkageScales, FirstIterationWithFiftyComponents) {
  const int G = 7, N = 5, K = 50;
  ModelState s = started(G, N, K);
  update_factor_scales(s);
  update_loading_scales(s);
  // A = 0.5 + 0.5 * 50, GAMMA = 1 / (1 + 1), S = 50.
  EXPECT_EQ(s.ETA_X, 25.5 / 50.5);
  EXPECT_EQ(s.ETA, 25.5 / 50.5);
  for (int k = 0; k < K; ++k) {
    EXPECT_EQ(s.TAU(k), 1.0 / (s.ETA + 1.0));
    EXPECT_EQ(s.TAU_X(k), 1.0 / (s.ETA_X + 1.0));
    // Weights 0.5 / 0.5 give p = -0.5 whatever G or N; the DELTA sums are G and N.
    const double q = sum_of_squares(s.LAM.col(k)), qx = sum_of_squares(s.EX.row(k));
    EXPECT_GT(s.PHI(k), kFloor);
    EXPECT_LT(residual(0.5 * G + s.TAU(k), 0.5, -0.5 * q / 2, s.PHI(k)), 1e-14) << k;
    EXPECT_GT(s.PHI_X(k), kFloor);
    EXPECT_LT(residual(0.5 * N + s.TAU_X(k), 0.5, -0.5 * qx / 2, s.PHI_X(k)), 1e-14) << k;
  }
}

TEST(ShrinkageScales, RatesUseTheNewGlobalScaleAndTheOldComponentVariances) {
  ModelState s = test::make_state(4, 3, 3);
  test::fill_distinct_values(s);
  s.PHI << 0.5, 2.0, 8.0;
  s.TAU << 1.0, 2.0, 3.0;
  s.ETA = 3.0;
  const Vector old_phi = s.PHI;
  update_loading_scales(s);
  EXPECT_EQ(s.ETA, 2.0 / (0.25 + 6.0));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(s.TAU(k), 1.0 / (s.ETA + old_phi(k)));
}

// One component, written onto both sides with the same numbers: column 0 of
// LAM / DELTA with weights Z, and row 0 of EX / DELTA_X with weights O.
struct PhiCase {
  const char* name;
  std::vector<double> values;  // LAM column / EX row, length G = N
  double sparse_weight, dense_weight;
  double want;  // NaN: PHI must be NaN; otherwise compared with EXPECT_DOUBLE_EQ
};

TEST(ShrinkageScales, PhiRootFloorAndNaNOnBothSides) {
  const int n = 3;
  // With DELTA = 1 everywhere, TAU = 1 / (ETA + 1) after the step, ETA = 1 / (0.5 + 1).
  const double eta = 1.0 / 1.5, tau = 1.0 / (eta + 1.0);
  const PhiCase cases[] = {
      {"all-zero entries, p = -0.5", {0, 0, 0}, 0.5, 0.5, kFloor},
      {"all-zero entries, negative zeros", {-0.0, 0, -0.0}, 0.5, 0.5, kFloor},
      {"dense weight 0, p < 0", {1, 2, 3}, 0.1, 0.0, kFloor},
      {"sparse only: p / (sum DELTA + TAU)", {1, 2, 3}, 1.0, 0.0, 1.0 / (3.0 + tau)},
      {"NaN entry passes the floor", {1, kNaN, 3}, 0.5, 0.5, kNaN},
  };
  for (const PhiCase& c : cases) {
    ModelState s = started(n, n, 1);
    for (int i = 0; i < n; ++i) {
      s.LAM(i, 0) = c.values[i];
      s.EX(0, i) = c.values[i];
    }
    s.Z << c.sparse_weight, c.dense_weight;
    s.O << c.sparse_weight, c.dense_weight;
    update_factor_scales(s);
    update_loading_scales(s);
    ASSERT_EQ(s.TAU(0), tau);
    for (double phi : {s.PHI(0), s.PHI_X(0)}) {
      if (std::isnan(c.want))
        EXPECT_TRUE(std::isnan(phi)) << c.name;
      else if (c.want == kFloor)
        EXPECT_EQ(phi, kFloor) << c.name;  // exactly the floor
      else
        EXPECT_DOUBLE_EQ(phi, c.want) << c.name;
    }
  }
}

TEST(ShrinkageScales, SparseOnlyWithOneGeneOrSampleHitsTheFloor) {
  ModelState s = started(1, 1, 2);
  s.Z << 1, 0.5, 0, 0.5;
  s.O = s.Z;
  update_factor_scales(s);
  update_loading_scales(s);
  // p = 0.5 * 1 - 0.5 = 0 and no dense part: the root is 0, floored.
  EXPECT_EQ(s.PHI(0), kFloor);
  EXPECT_EQ(s.PHI_X(0), kFloor);
  EXPECT_GT(s.PHI(1), kFloor);
  EXPECT_GT(s.PHI_X(1), kFloor);
}

TEST(ShrinkageLocals, ThetaSwitchesTinyEntriesOffExactly) {
  struct Case {
    double value;
    double want;
    double tolerance;  // 0: exact
  } cases[] = {
      {0.0, 0.0, 0},        {-0.0, 0.0, 0},
      {1e-9, 0.0, 0},  // 8e-18 + 4 rounds to 4: the cancellation gives exactly 0
      {1e-6, 5e-13, 1e-15}, {1.0, (std::sqrt(3.0) - 1.0) / 2.0, 1e-15},  // root of x^2 + x - 1/2
  };
  const int n = 5;
  ModelState s = started(n, n, 1);
  s.PHI(0) = s.PHI_X(0) = 0.25;
  s.THETA.setConstant(0.75);  // DELTA = 1 / (0.75 + 0.25) = 1
  s.THETA_X.setConstant(0.75);
  for (int i = 0; i < n; ++i) s.LAM(i, 0) = s.EX(0, i) = cases[i].value;
  update_factor_locals(s);
  update_loading_locals(s);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(s.DELTA(i, 0), 1.0);
    EXPECT_EQ(s.DELTA_X(0, i), 1.0);
    for (double theta : {s.THETA(i, 0), s.THETA_X(0, i)}) {
      if (cases[i].tolerance == 0)
        EXPECT_EQ(theta, cases[i].want) << cases[i].value;
      else
        EXPECT_NEAR(theta, cases[i].want, cases[i].tolerance) << cases[i].value;
    }
  }
  EXPECT_GT(s.THETA(3, 0), 0.0);

  // A switched-off entry stays off: next time DELTA = 1 / (0 + PHI) and THETA = 0 again.
  update_factor_locals(s);
  update_loading_locals(s);
  EXPECT_EQ(s.DELTA(0, 0), 4.0);
  EXPECT_EQ(s.DELTA_X(0, 0), 4.0);
  EXPECT_EQ(s.THETA(0, 0), 0.0);
  EXPECT_EQ(s.THETA_X(0, 0), 0.0);
}

TEST(Shrinkage, NoComponentsChangesOnlyTheGlobalScales) {
  ModelState s = test::make_state(4, 3, 0);
  test::fill_distinct_values(s);
  s.ETA = 3.0;
  s.ETA_X = 1.0;
  update_factor_scales(s);
  update_loading_scales(s);
  update_factor_locals(s);
  update_loading_locals(s);
  EXPECT_EQ(s.ETA, 0.5 * (1.0 + 3.0));
  EXPECT_EQ(s.ETA_X, 0.5 * (1.0 + 1.0));
  EXPECT_EQ(s.PHI.size(), 0);
  EXPECT_EQ(s.DELTA.cols(), 0);
  EXPECT_EQ(s.DELTA_X.rows(), 0);
}

// The factor side on a state must give bit for bit what the loading side
// gives on the transposed state: the two are one algebra.
TEST(Shrinkage, FactorSideIsTheLoadingSideTransposed) {
  const int G = 6, N = 9, K = 4;
  ModelState f = started(G, N, K);
  // Spread the per-entry values so that the sums and roots are not trivial.
  for (Index n = 0; n < N; ++n)
    for (Index k = 0; k < K; ++k) {
      f.DELTA_X(k, n) = 0.5 + 0.1 * static_cast<double>(k + n);
      f.THETA_X(k, n) = 0.3 + 0.05 * static_cast<double>(k * n);
    }
  f.EX(1, 2) = 0.0;
  f.EX(2, 4) = 1e-9;
  f.O << 0.9, 0.5, 1.0, 0.2, 0.1, 0.5, 0.0, 0.8;
  f.PHI_X << 0.7, 1.3, 2.0, 0.01;
  f.TAU_X << 0.4, 0.6, 0.9, 1.1;
  f.ETA_X = 0.8;

  ModelState l = started(N, G, K);
  l.LAM = f.EX.transpose();
  l.DELTA = f.DELTA_X.transpose();
  l.THETA = f.THETA_X.transpose();
  l.Z = f.O;
  l.PHI = f.PHI_X;
  l.TAU = f.TAU_X;
  l.ETA = f.ETA_X;

  update_factor_scales(f);
  update_loading_scales(l);
  EXPECT_EQ(f.ETA_X, l.ETA);
  EXPECT_EQ(f.TAU_X, l.TAU);
  EXPECT_EQ(f.PHI_X, l.PHI);
  update_factor_locals(f);
  update_loading_locals(l);
  EXPECT_EQ(Matrix(f.DELTA_X.transpose()), l.DELTA);
  EXPECT_EQ(Matrix(f.THETA_X.transpose()), l.THETA);
  EXPECT_EQ(f.THETA_X(1, 2), 0.0);
  EXPECT_EQ(f.THETA_X(2, 4), 0.0);
}

TEST(Shrinkage, ResultsDoNotDependOnTheThreadCount) {
  // More genes than one work block, so the loading pass is really split.
  const int G = 9000, N = 300, K = 3;
  auto run = [&](int threads) {
    ModelState s = started(G, N, K);
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    for (int it = 0; it < 2; ++it) {
      update_factor_scales(s);
      update_loading_scales(s);
      update_factor_locals(s);
      update_loading_locals(s);
    }
    omp_set_num_threads(before);
    return s;
  };
  const ModelState one = run(1), many = run(4);
  EXPECT_EQ(one.PHI, many.PHI);
  EXPECT_EQ(one.PHI_X, many.PHI_X);
  EXPECT_EQ(one.DELTA, many.DELTA);
  EXPECT_EQ(one.THETA, many.THETA);
  EXPECT_EQ(one.DELTA_X, many.DELTA_X);
  EXPECT_EQ(one.THETA_X, many.THETA_X);
}

}  // namespace
}  // namespace sf
