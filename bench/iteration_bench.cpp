// Times one iteration's heavy work on synthetic data:
//   (a) the three G x N x K products, (b) G + N independent K x K inversions
//   over all threads, (c) the four update steps.
// Usage: iteration_bench [G N K [repeats]]   (default 20000 500 50 3)
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "inference/factor_update.hpp"
#include "inference/loading_update.hpp"
#include "inference/mixture_update.hpp"
#include "inference/noise_update.hpp"
#include "numeric/block_products.hpp"
#include "numeric/small_systems.hpp"
#include "support/reference_steps.hpp"

namespace {

template <class F>
double best_seconds(int repeats, F&& f) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sf;
  const int G = argc > 3 ? std::atoi(argv[1]) : 20000;
  const int N = argc > 3 ? std::atoi(argv[2]) : 500;
  const int K = argc > 3 ? std::atoi(argv[3]) : 50;
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 3;
  std::printf("command: %s %d %d %d %d   (threads: %d)\n", argv[0], G, N, K, repeats,
              omp_get_max_threads());

  ModelState s = test::make_update_state(G, N, K);
  test::randomise_update_state(s, 1, 0.1);
  s.EXX = s.EX * s.EX.transpose() + Matrix::Identity(K, K);

  Matrix lam_psi_y, psi_y_ex;
  const double products = best_seconds(repeats, [&] {
    form_lam_psi_y(s.LAM, s.PSI_INV, s.Y, lam_psi_y);
    form_psi_y_ex(s.Y, s.PSI_INV, s.EX, psi_y_ex);
#pragma omp parallel
    {
      Matrix fitted(std::min<Index>(kGeneBlock, G), N);
#pragma omp for schedule(dynamic, 1)
      for (Index first = 0; first < G; first += kGeneBlock)
        form_lam_ex_rows(s.LAM, s.EX, first, std::min<Index>(kGeneBlock, G - first), fitted);
    }
  });
  std::printf("(a) three G x N x K products: %.3f s\n", products);

  const Matrix A = s.EXX + Matrix::Identity(K, K);
  const double inversions = best_seconds(repeats, [&] {
#pragma omp parallel
    {
      Matrix work(K, K), V(K, K);
      Eigen::VectorXi swaps(K);
#pragma omp for schedule(dynamic, 64)
      for (int i = 0; i < G + N; ++i) {
        work = A;
        invert_in_place(work, V, swaps.data());
      }
    }
  });
  std::printf("(b) %d inversions of %d x %d: %.3f s\n", G + N, K, K, inversions);

  const ModelState start = s;
  double t[4] = {1e300, 1e300, 1e300, 1e300};
  for (int r = 0; r < repeats; ++r) {
    s = start;
    t[0] = std::min(t[0], best_seconds(1, [&] { factor_update(s); }));
    t[1] = std::min(t[1], best_seconds(1, [&] { loading_update(s); }));
    t[2] = std::min(t[2], best_seconds(1, [&] { mixture_update(s); }));
    t[3] = std::min(t[3], best_seconds(1, [&] { noise_update(s); }));
  }
  std::printf("(c) factor %.3f s, loading %.3f s, mixture %.3f s, noise %.3f s, total %.3f s\n", t[0],
              t[1], t[2], t[3], t[0] + t[1] + t[2] + t[3]);
  return 0;
}
