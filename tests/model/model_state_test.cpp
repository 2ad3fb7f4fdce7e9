/*
 * Checks the state a model fit starts from: order and seeding of the random draws, starting
 * values, the LAM_PSI_LAM product, the byte count and the seed formula. The expected values come
 * from direct GSL calls, plain loops or written constants, so they do not lean on the code under
 * test. Draws are compared bit for bit, while products summed in another order get a tolerance.
 * Tests that need a bare or altered state build it with the support helpers and call
 * init_random_start themselves.
 */
#include "model/model_state.hpp"

#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <utility>

#include "core/constants.hpp"
#include "core/errors.hpp"
#include "support/make_state.hpp"

namespace sf {
namespace {

constexpr std::int64_t kSeed = 20240611;

// Reference draws made directly with GSL, independently of the state code.
std::vector<double> gsl_draws(std::int64_t seed, int count) {
  // Each call owns a new generator, so the stream restarts from the seed and element i is the i-th
  // Gaussian after seeding.
  gsl_rng* r = gsl_rng_alloc(gsl_rng_mt19937);
  gsl_rng_set(r, static_cast<unsigned long>(seed));
  std::vector<double> out;
  for (int i = 0; i < count; ++i) out.push_back(gsl_ran_gaussian(r, 1.0));
  gsl_rng_free(r);
  return out;
}

// sum over genes of w(g) LAM(g,i) LAM(g,j), written out as plain loops.
Matrix weighted_gram(const Matrix& lam, const Vector& w) {
  // Must start at zero because the loops accumulate. With columns (1, 3) and (2, 1) and weights
  // (1, 2) the mixed entry is 1*1*2 + 3*2*1 = 8.
  Matrix out = Matrix::Zero(lam.cols(), lam.cols());
  for (Index i = 0; i < lam.cols(); ++i)
    for (Index j = 0; j < lam.cols(); ++j)
      for (Index g = 0; g < lam.rows(); ++g) out(i, j) += lam(g, i) * w(g) * lam(g, j);
  return out;
}

// The allowed gap is rel * (1 + |want|), which is absolute near zero and relative for large
// entries: rel 1e-13 and want 40 allow 4.1e-12. A failed shape assertion returns from this helper
// before the loops can index out of range, but the calling test goes on.
void expect_near_matrix(const Matrix& got, const Matrix& want, double rel) {
  ASSERT_EQ(got.rows(), want.rows());
  ASSERT_EQ(got.cols(), want.cols());
  for (Index j = 0; j < want.cols(); ++j)
    for (Index i = 0; i < want.rows(); ++i)
      EXPECT_NEAR(got(i, j), want(i, j), rel * (1.0 + std::abs(want(i, j)))) << i << "," << j;
}

ModelState fresh(int G, int N, int K, std::int64_t seed) {
  // Constant data, so two calls of equal size can differ only through the seed.
  Matrix Y = Matrix::Constant(G, N, 0.25);
  Vector mu = Vector::Constant(G, 3.0);
  return init_model_state(G, N, K, std::move(Y), std::move(mu), seed);
}

TEST(InitModelState, DrawOrderLoadingsGeneOuterThenFactorsComponentOuter) {
  const ModelState s = fresh(2, 2, 3, kSeed);
  // 2*3 loadings plus 3*2 factor values make 12; the extra draw serves the check at the end.
  const std::vector<double> d = gsl_draws(kSeed, 13);
  // Both matrices are listed row by row, whatever their storage order. Swapping the loops in the
  // state code would keep the same numbers but put them in other places, and fail here.
  const double got[] = {s.LAM(0, 0), s.LAM(0, 1), s.LAM(0, 2), s.LAM(1, 0),
                        s.LAM(1, 1), s.LAM(1, 2), s.EX(0, 0),  s.EX(0, 1),
                        s.EX(1, 0),  s.EX(1, 1),  s.EX(2, 0),  s.EX(2, 1)};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(got[i], d[i]) << "draw " << i;
  // G*K + K*N draws and no more: the 13th draw appears nowhere.
  EXPECT_FALSE((s.LAM.array() == d[12]).any() || (s.EX.array() == d[12]).any());
}

TEST(InitModelState, SeedIsPassedWithTheSameBits) {
  // A negative seed seeds the generator with its 64-bit two's complement.
  const ModelState s = fresh(1, 1, 1, -1);
  gsl_rng* r = gsl_rng_alloc(gsl_rng_mt19937);
  // -1 is all ones in two's complement, which equals ULONG_MAX where unsigned long has 64 bits.
  gsl_rng_set(r, ULONG_MAX);
  EXPECT_EQ(s.LAM(0, 0), gsl_ran_gaussian(r, 1.0));
  gsl_rng_free(r);
  // The same seed gives the same start.
  const ModelState a = fresh(4, 3, 2, kSeed), b = fresh(4, 3, 2, kSeed);
  EXPECT_EQ(a.LAM, b.LAM);
  EXPECT_EQ(a.EX, b.EX);
}

TEST(InitModelState, StartingValuesOfEveryMember) {
  const int G = 5, N = 4, K = 3;
  const ModelState s = fresh(G, N, K, kSeed);
  EXPECT_EQ(s.G, G);
  EXPECT_EQ(s.N, N);
  EXPECT_EQ(s.K, K);
  EXPECT_EQ(s.Y, Matrix::Constant(G, N, 0.25));
  EXPECT_EQ(s.mu, Vector::Constant(G, 3.0));
  EXPECT_EQ(s.PSI, Vector::Ones(G));
  EXPECT_EQ(s.PSI_INV, Vector::Ones(G));
  EXPECT_EQ(s.ETA, 1.0);
  EXPECT_EQ(s.ETA_X, 1.0);

  // The table refers to members of s while owning the expected matrices. Members with one value
  // per component are compared as K x 1 matrices, so one row type serves all. The constant
  // -0.6931471805599453 is log(0.5), matching the 0.5 entries of Z and O.
  struct Expect {
    const char* name;
    const Matrix& got;
    Matrix want;
  } cases[] = {
      {"THETA", s.THETA, Matrix::Ones(G, K)},
      {"DELTA", s.DELTA, Matrix::Ones(G, K)},
      {"PHI", s.PHI, Matrix::Ones(K, 1)},
      {"TAU", s.TAU, Matrix::Ones(K, 1)},
      {"Z", s.Z, Matrix::Constant(2, K, 0.5)},
      {"LOGZ", s.LOGZ, Matrix::Constant(2, K, -0.6931471805599453)},
      {"LOGPI_Z", s.LOGPI_Z, Matrix::Constant(2, 1, -0.6931471805599453)},
      {"PSI_Y_EX", s.PSI_Y_EX, Matrix::Zero(G, K)},
      {"GENES_IN_LOADING", s.GENES_IN_LOADING, Matrix::Zero(K, 1)},
      {"GENES_IN_LOADING_TRACE", s.GENES_IN_LOADING_TRACE, Matrix::Zero(kTraceRows, K)},
      {"EXX", s.EXX, Matrix::Zero(K, K)},
      {"THETA_X", s.THETA_X, Matrix::Ones(K, N)},
      {"DELTA_X", s.DELTA_X, Matrix::Ones(K, N)},
      {"PHI_X", s.PHI_X, Matrix::Ones(K, 1)},
      {"TAU_X", s.TAU_X, Matrix::Ones(K, 1)},
      {"O", s.O, Matrix::Constant(2, K, 0.5)},
      {"LOGO", s.LOGO, Matrix::Constant(2, K, -0.6931471805599453)},
      {"LOGPI_O", s.LOGPI_O, Matrix::Constant(2, 1, -0.6931471805599453)},
      {"LAM_PSI_Y", s.LAM_PSI_Y, Matrix::Zero(K, N)},
      {"SAMPLES_IN_FACTOR", s.SAMPLES_IN_FACTOR, Matrix::Zero(K, 1)},
      {"SAMPLES_IN_FACTOR_TRACE", s.SAMPLES_IN_FACTOR_TRACE, Matrix::Zero(kTraceRows, K)},
  };
  for (const Expect& c : cases) {
    // Shapes go first, since Eigen's == on matrices of unequal size trips its own assertion, where
    // enabled, instead of naming the member.
    ASSERT_EQ(c.got.rows(), c.want.rows()) << c.name;
    ASSERT_EQ(c.got.cols(), c.want.cols()) << c.name;
    EXPECT_EQ(c.got, c.want) << c.name;
  }
  EXPECT_EQ(s.LAM.rows(), G);
  EXPECT_EQ(s.LAM.cols(), K);
  EXPECT_EQ(s.EX.rows(), K);
  EXPECT_EQ(s.EX.cols(), N);
  // Gaussian draws: every loading and factor value is nonzero.
  EXPECT_TRUE((s.LAM.array() != 0.0).all());
  EXPECT_TRUE((s.EX.array() != 0.0).all());
}

TEST(InitModelState, LamPsiLamIsLamTransposeLamUnderUnitNoise) {
  const ModelState s = fresh(40, 6, 7, kSeed);
  // PSI_INV starts at ones, hence the unit weights.
  const Matrix want = weighted_gram(s.LAM, Vector::Ones(40));
  expect_near_matrix(s.LAM_PSI_LAM, want, 1e-13);
}

TEST(InitModelState, RandomStartWeighsByTheNoisePrecision) {
  // With a non-unit PSI_INV the product is LAM^T diag(PSI_INV) LAM.
  ModelState s = test::make_state(6, 3, 2);
  // Leaves unlike numbers everywhere, so a LAM_PSI_LAM that was not rebuilt would show. PSI is not
  // made the reciprocal of the PSI_INV set next: the product has to take its weights from PSI_INV
  // alone.
  test::fill_distinct_values(s);
  s.PSI_INV << 1, 2, 0.5, 4, 1, 3;
  init_random_start(s, kSeed);
  const Matrix want = weighted_gram(s.LAM, s.PSI_INV);
  expect_near_matrix(s.LAM_PSI_LAM, want, 1e-13);
}

TEST(InitModelState, LamPsiLamFormedInBlocksHasTheBitsOfOneProduct) {
  // Sizes that are no multiple of the column block nor of a vector register.
  for (const int K : {1, 16, 37}) {
    SCOPED_TRACE(K);
    ModelState s = test::make_state(53, 3, K);
    init_random_start(s, kSeed);
    const Matrix lam_psi = s.LAM.transpose() * s.PSI_INV.asDiagonal();
    // lazyProduct forms each entry as a single inner product over the genes. The ordinary product
    // may switch to Eigen's blocked kernel, which adds in another order and can round differently,
    // so it could not serve for a bitwise comparison.
    const Matrix whole = lam_psi.lazyProduct(s.LAM);
    EXPECT_TRUE((s.LAM_PSI_LAM.array() == whole.array()).all());
  }
}

// The memory check before the fit trusts model_state_bytes: it must count
// every double the state allocates besides Y and mu, at one component too.
TEST(CreateModelState, ModelStateBytesCountsEveryAllocatedObject) {
  for (const int K : {1, 3}) {
    const ModelState s = create_model_state(Matrix::Zero(5, 4), Vector::Zero(5), K);
    // These four are in neither component table and so are added by hand.
    Index doubles = s.PSI.size() + s.PSI_INV.size() + s.LOGPI_Z.size() + s.LOGPI_O.size();
    // The tables supply the members that have a component dimension. One missing from them makes
    // this sum fall short of a correct byte count.
    for (const test::ComponentMatrix& m : test::component_matrices())
      doubles += (s.*m.member).size();
    for (const test::ComponentVector& v : test::component_vectors())
      doubles += (s.*v.member).size();
    // Exact comparison works because byte counts this small are whole numbers that a double holds
    // exactly.
    EXPECT_EQ(model_state_bytes(5, 4, K), double(doubles) * sizeof(double)) << "K = " << K;
  }
}

TEST(CreateModelState, TakesYAndMuAndDrawsNothing) {
  Matrix Y = Matrix::Constant(3, 2, 1.5);
  Vector mu = Vector::Constant(3, 2.0);
  // Only K is passed; G and N are read off the 3 x 2 Y.
  const ModelState s = create_model_state(std::move(Y), std::move(mu), 2);
  EXPECT_EQ(s.G, 3);
  EXPECT_EQ(s.N, 2);
  EXPECT_EQ(s.Y, Matrix::Constant(3, 2, 1.5));
  EXPECT_EQ(Y.size(), 0);  // moved, not copied
  // Zeros show that no draw was made: the random start is a separate step.
  EXPECT_EQ(s.LAM, Matrix::Zero(3, 2));
  EXPECT_EQ(s.EX, Matrix::Zero(2, 2));
}

TEST(ComputeSeed, IsTimeTimesProcessId) {
  // The clock may tick during the call, so the readings on both sides are accepted: at times 1000
  // and 1001 with process id 7, either 7000 or 7007 passes. The product is unsigned, so an
  // overflow wraps.
  const auto before = static_cast<std::uint64_t>(time(nullptr));
  const std::int64_t seed = compute_seed();
  const auto after = static_cast<std::uint64_t>(time(nullptr));
  const auto pid = static_cast<std::uint64_t>(getpid());
  EXPECT_TRUE(seed == static_cast<std::int64_t>(before * pid) ||
              seed == static_cast<std::int64_t>(after * pid));
}

}  // namespace
}  // namespace sf
