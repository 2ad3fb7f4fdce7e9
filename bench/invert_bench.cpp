// Times the per-item inverse against the LU path it replaced, on one thread,
// for symmetric positive definite systems of several sizes (best of several
// rounds, the two interleaved so that both see the same machine), and prints
// its accuracy against PartialPivLU over the sizes 1 .. 100.
// Usage: invert_bench [systems [rounds]]   (default 2000 7)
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

namespace {

using sf::Index;
using sf::Matrix;
using Extended = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
using Inverter = void (*)(Eigen::Ref<Matrix>, Eigen::Ref<Matrix>, int*);

// Seconds per system of `systems` inversions of A.
double seconds_per_system(Inverter invert, const Matrix& A, int systems) {
  const Index c = A.rows();
  Matrix work(c, c), V(c, c);
  Eigen::VectorXi swaps(c);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < systems; ++i) {
    work = A;
    invert(work, V, swaps.data());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / systems;
}

void print_speed(int systems, int rounds) {
  std::mt19937_64 rng(1);
  std::printf("size  LU path us  new us  new / LU\n");
  for (int c : {5, 10, 25, 50, 75, 100}) {
    const Matrix A = sf::test::spd_matrix(c, 1e4, rng);
    double lu = 1e300, fast = 1e300;
    for (int r = 0; r < rounds; ++r) {
      lu = std::min(lu, seconds_per_system(sf::invert_by_lu_in_place, A, systems));
      fast = std::min(fast, seconds_per_system(sf::invert_in_place, A, systems));
    }
    std::printf("%4d  %10.2f  %6.2f  %8.3f\n", c, 1e6 * lu, 1e6 * fast, fast / lu);
  }
}

void print_accuracy() {
  const double unit_roundoff = std::numeric_limits<double>::epsilon() / 2;
  std::mt19937_64 rng(2);
  std::printf("\nover sizes 1 .. 100, against PartialPivLU: residual ||A V - I||_F and error\n");
  std::printf("||V - A^-1||_F / ||A^-1||_F against an extended-precision inverse\n");
  std::printf(
      "condition  residual geo-mean new/LU  worst new/(c^2 u cond)  worst LU/(c^2 u cond)  "
      "error geo-mean new/LU\n");
  for (double condition : {1e2, 1e4, 1e6, 1e8, 1e10, 1e12, 1e14}) {
    double log_ratio = 0.0, worst_new = 0.0, worst_lu = 0.0, log_error_ratio = 0.0;
    int compared = 0, errors_compared = 0;
    for (int c = 1; c <= 100; ++c) {
      const Matrix A = sf::test::spd_matrix(c, condition, rng);
      Matrix work = A, V(c, c);
      Eigen::VectorXi swaps(c);
      sf::invert_in_place(work, V, swaps.data());
      const Matrix W = Eigen::PartialPivLU<Matrix>(A).solve(Matrix::Identity(c, c));
      const double got = sf::test::inverse_residual(A, V);
      const double lu = sf::test::inverse_residual(A, W);
      const Extended exact =
          Eigen::PartialPivLU<Extended>(A.cast<long double>()).solve(Extended::Identity(c, c));
      const auto error = [&](const Matrix& X) {
        return static_cast<double>((X.cast<long double>() - exact).norm() / exact.norm());
      };
      if (error(V) > 0 && error(W) > 0) {
        log_error_ratio += std::log(error(V) / error(W));
        ++errors_compared;
      }
      const double bound = double(c) * c * unit_roundoff * condition;
      worst_new = std::max(worst_new, got / bound);
      worst_lu = std::max(worst_lu, lu / bound);
      if (got > 0 && lu > 0) {
        log_ratio += std::log(got / lu);
        ++compared;
      }
    }
    std::printf("%9.0e  %24.3f  %22.3g  %21.3g  %21.3f\n", condition,
                std::exp(log_ratio / compared), worst_new, worst_lu,
                std::exp(log_error_ratio / errors_compared));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int systems = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  print_speed(systems, rounds);
  print_accuracy();
  return 0;
}
