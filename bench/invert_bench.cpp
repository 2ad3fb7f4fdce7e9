// Times ways of inverting one symmetric positive definite c x c system, as
// every per-sample and per-gene system is, on one thread, each from the same
// matrix and into preallocated storage (best of several rounds, the ways
// interleaved so that all see the same machine):
//   kernel   sf::invert_in_place, the program's own L D L^T inverse
//   llt      Eigen::LLT in place (on an Eigen::Ref) and solveInPlace on the
//            identity
//   lapack   dpotrf + dpotri (only one triangle formed), then the other
//            triangle mirrored
//   lu       Eigen::PartialPivLU in place and solveInPlace on the identity
// and prints the residual ||A V - I||_F of each over the sizes 1 .. 100
// against the backward-error bound c gamma(3c + 1) ||A|| ||V||_F.
// Usage: invert_bench [systems [rounds]]   (default 2000 7)
#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

#include "numeric/invert.hpp"
#include "support/spd_matrices.hpp"

#ifdef SPARSEFACTOR_BENCH_LAPACK
extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void openblas_set_num_threads(int) __attribute__((weak));
}
#endif

namespace {

using sf::Index;
using sf::Matrix;

void kernel(Eigen::Ref<Matrix> A, Eigen::Ref<Matrix> V) { sf::invert_in_place(A, V); }

void llt(Eigen::Ref<Matrix> A, Eigen::Ref<Matrix> V) {
  Eigen::LLT<Eigen::Ref<Matrix>> factor(A);
  V.setIdentity();
  factor.solveInPlace(V);
}

void lu(Eigen::Ref<Matrix> A, Eigen::Ref<Matrix> V) {
  Eigen::PartialPivLU<Eigen::Ref<Matrix>> factor(A);
  V.setIdentity();
  V = factor.solve(V);
}

#ifdef SPARSEFACTOR_BENCH_LAPACK
void lapack(Eigen::Ref<Matrix> A, Eigen::Ref<Matrix> V) {
  const int c = static_cast<int>(A.rows());
  const int ld = static_cast<int>(V.outerStride());
  V = A;
  int info = 0;
  dpotrf_("L", &c, V.data(), &ld, &info);
  if (info == 0) dpotri_("L", &c, V.data(), &ld, &info);
  V.triangularView<Eigen::StrictlyUpper>() = V.transpose();
}
#endif

using Inverter = void (*)(Eigen::Ref<Matrix>, Eigen::Ref<Matrix>);
struct Way {
  const char* name;
  Inverter invert;
};
const Way kWays[] = {
    {"kernel", kernel},
    {"llt", llt},
#ifdef SPARSEFACTOR_BENCH_LAPACK
    {"lapack", lapack},
#endif
    {"lu", lu},
};
constexpr int kWayCount = sizeof(kWays) / sizeof(kWays[0]);

// Seconds per system of `systems` inversions of A.
double seconds_per_system(Inverter invert, const Matrix& A, int systems) {
  const Index c = A.rows();
  Matrix work(c, c), V(c, c);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < systems; ++i) {
    work = A;
    invert(work, V);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / systems;
}

void print_speed(int systems, int rounds) {
  std::mt19937_64 rng(1);
  std::printf("microseconds per system, best of %d rounds of %d (ratio to kernel)\n", rounds,
              systems);
  std::printf("size");
  for (const Way& w : kWays) std::printf("  %16s", w.name);
  std::printf("\n");
  for (int c : {5, 10, 25, 50, 75, 100}) {
    const Matrix A = sf::test::spd_matrix(c, 1e4, rng);
    double best[kWayCount];
    std::fill(best, best + kWayCount, 1e300);
    for (int r = 0; r < rounds; ++r)
      for (int w = 0; w < kWayCount; ++w)
        best[w] = std::min(best[w], seconds_per_system(kWays[w].invert, A, systems));
    std::printf("%4d", c);
    for (int w = 0; w < kWayCount; ++w)
      std::printf("  %8.2f (%5.2f)", 1e6 * best[w], best[w] / best[0]);
    std::printf("\n");
  }
}

void print_accuracy() {
  const double u = std::numeric_limits<double>::epsilon() / 2;
  auto gamma = [&](double n) { return n * u / (1.0 - n * u); };
  std::mt19937_64 rng(2);
  std::printf(
      "\nworst residual ||A V - I||_F / (c gamma(3c+1) ||A|| ||V||_F) over sizes 1 .. 100\n");
  std::printf("condition");
  for (const Way& w : kWays) std::printf("  %8s", w.name);
  std::printf("\n");
  for (double condition : {1e2, 1e6, 1e10, 1e14}) {
    double worst[kWayCount] = {};
    for (int c = 1; c <= 100; ++c) {
      const Matrix A = sf::test::spd_matrix(c, condition, rng);
      const double norm_A = Eigen::SelfAdjointEigenSolver<Matrix>(A).eigenvalues().maxCoeff();
      for (int w = 0; w < kWayCount; ++w) {
        Matrix work = A, V(c, c);
        kWays[w].invert(work, V);
        const double bound = c * gamma(3.0 * c + 1.0) * norm_A * V.norm();
        worst[w] = std::max(worst[w], sf::test::inverse_residual(A, V) / bound);
      }
    }
    std::printf("%9.0e", condition);
    for (int w = 0; w < kWayCount; ++w) std::printf("  %8.3g", worst[w]);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SPARSEFACTOR_BENCH_LAPACK
  if (openblas_set_num_threads) openblas_set_num_threads(1);
#endif
  const int systems = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  std::printf("command: %s %d %d\n", argv[0], systems, rounds);
  print_speed(systems, rounds);
  print_accuracy();
  return 0;
}
