#include "model/model_state.hpp"

#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <new>
#include <sstream>

#include "core/constants.hpp"
#include "core/errors.hpp"
#include "numeric/helpers.hpp"

namespace sf {
namespace {

// Columns of the starting LAM_PSI_LAM formed at a time: with K in the
// thousands the product takes minutes, and a signal is looked at between
// blocks.
constexpr Index kStartColumnBlock = 16;

void allocate(ModelState& s) {
  const int G = s.G, N = s.N, K = s.K;
  // The K x K and trace objects come first: a K too large for memory then
  // fails before any of the big G x K objects has been filled.
  s.LAM_PSI_LAM = Matrix::Zero(K, K);
  s.EXX = Matrix::Zero(K, K);
  s.GENES_IN_LOADING_TRACE = Matrix::Zero(kTraceRows, K);
  s.SAMPLES_IN_FACTOR_TRACE = Matrix::Zero(kTraceRows, K);

  // Unit noise: PSI = 1 and PSI_INV = 1 / PSI on the diagonal.
  s.PSI = Vector::Ones(G);
  s.PSI_INV = Vector::Zero(G);
  inv_psi(s.PSI, s.PSI_INV, G);

  s.LAM = Matrix::Zero(G, K);
  s.THETA = Matrix::Ones(G, K);
  s.DELTA = Matrix::Ones(G, K);
  s.PHI = Vector::Ones(K);
  s.TAU = Vector::Ones(K);
  s.ETA = 1.0;
  s.Z = Matrix::Constant(2, K, 0.5);
  s.LOGZ = Matrix::Constant(2, K, kLogHalf);
  s.LOGPI_Z = Vector::Constant(2, kLogHalf);
  s.PSI_Y_EX = Matrix::Zero(G, K);
  s.GENES_IN_LOADING = Vector::Zero(K);

  s.EX = Matrix::Zero(K, N);
  s.THETA_X = Matrix::Ones(K, N);
  s.DELTA_X = Matrix::Ones(K, N);
  s.PHI_X = Vector::Ones(K);
  s.TAU_X = Vector::Ones(K);
  s.ETA_X = 1.0;
  s.O = Matrix::Constant(2, K, 0.5);
  s.LOGO = Matrix::Constant(2, K, kLogHalf);
  s.LOGPI_O = Vector::Constant(2, kLogHalf);
  s.LAM_PSI_Y = Matrix::Zero(K, N);
  s.SAMPLES_IN_FACTOR = Vector::Zero(K);
}

struct RngDeleter {
  void operator()(gsl_rng* r) const { gsl_rng_free(r); }
};
using RngPtr = std::unique_ptr<gsl_rng, RngDeleter>;

}  // namespace

double model_state_bytes(int G, int N, int K) {
  const double g = G, n = N, k = K;
  const double doubles = 2.0 * g                 // PSI, PSI_INV
                         + 4.0 * g * k           // LAM, THETA, DELTA, PSI_Y_EX
                         + 4.0 * k * n           // EX, THETA_X, DELTA_X, LAM_PSI_Y
                         + 2.0 * k * k           // LAM_PSI_LAM, EXX
                         + 2.0 * kTraceRows * k  // the two count traces
                         + 14.0 * k + 4.0;       // vectors, mixture matrices, log proportions
  return doubles * sizeof(double);
}

ModelState create_model_state(Matrix&& Y, Vector&& mu, int K) {
  if (K < 0) {
    std::ostringstream msg;
    msg << "the number of components must not be negative (K = " << K << ")";
    throw usage_error(msg.str());
  }
  ModelState s;
  s.G = static_cast<int>(Y.rows());
  s.N = static_cast<int>(Y.cols());
  s.K = K;
  s.Y = std::move(Y);
  s.mu = std::move(mu);
  allocate(s);
  return s;
}

void init_random_start(ModelState& s, std::int64_t seed) {
  RngPtr rng(gsl_rng_alloc(gsl_rng_mt19937));
  if (!rng) throw io_error("cannot allocate the random number generator");
  // The seed is handed over with the same 64 bits, negative values included.
  gsl_rng_set(rng.get(), static_cast<unsigned long>(seed));

  for (Index g = 0; g < s.G; ++g)
    for (Index k = 0; k < s.K; ++k) s.LAM(g, k) = gsl_ran_gaussian(rng.get(), 1.0);
  for (Index k = 0; k < s.K; ++k)
    for (Index n = 0; n < s.N; ++n) s.EX(k, n) = gsl_ran_gaussian(rng.get(), 1.0);

  // (LAM^T * PSI_INV) * LAM: scale the columns of LAM^T by PSI_INV, then multiply.
  try {
    const Matrix lam_psi = s.LAM.transpose() * s.PSI_INV.asDiagonal();
    // A K x K result from one product, once per run: a plain coefficient-wise
    // product is ample (and keeps GCC 12's false maybe-uninitialized warning in
    // Eigen's AVX-512 blocked kernel out of this file).
    for (Index first = 0; first < s.K; first += kStartColumnBlock) {
      const Index cols = std::min(kStartColumnBlock, Index(s.K) - first);
      s.LAM_PSI_LAM.middleCols(first, cols).noalias() =
          lam_psi.lazyProduct(s.LAM.middleCols(first, cols));
    }
  } catch (const std::bad_alloc&) {
    std::ostringstream msg;
    msg << "cannot allocate the " << s.K << " x " << s.G << " product for the random start";
    throw io_error(msg.str());
  }
  s.ETA = 1.0;
  s.ETA_X = 1.0;
}

ModelState init_model_state(int G, int N, int K, Matrix&& Y, Vector&& mu, std::int64_t seed) {
  if (Y.rows() != G || Y.cols() != N || mu.size() != G) {
    std::ostringstream msg;
    msg << "expression matrix is " << Y.rows() << " x " << Y.cols() << " with " << mu.size()
        << " gene means, expected " << G << " x " << N;
    throw io_error(msg.str());
  }
  ModelState s = create_model_state(std::move(Y), std::move(mu), K);
  init_random_start(s, seed);
  return s;
}

std::int64_t compute_seed() {
  // time * pid in 64 bits; unsigned arithmetic wraps instead of overflowing,
  // and the result keeps the bits of the signed product.
  const auto t = static_cast<std::uint64_t>(static_cast<std::int64_t>(std::time(nullptr)));
  const auto p = static_cast<std::uint64_t>(static_cast<std::int64_t>(getpid()));
  return static_cast<std::int64_t>(t * p);
}

}  // namespace sf
