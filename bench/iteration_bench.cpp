// Times one iteration's heavy work on synthetic data:
//   (a) the three G x N x K products, (b) G + N independent K x K inversions
//   over all threads, (c) whole iterations of the program (every step) after a
//   few warm-up iterations, with the time of each step.
// Usage: iteration_bench [G N K [repeats]]   (default 20000 500 50 3)
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "inference/factor_shrinkage.hpp"
#include "inference/factor_update.hpp"
#include "inference/loading_shrinkage.hpp"
#include "inference/loading_update.hpp"
#include "inference/mixture_update.hpp"
#include "inference/noise_update.hpp"
#include "inference/prune_components.hpp"
#include "inference/run_inference.hpp"
#include "io/result_writer.hpp"
#include "numeric/block_products.hpp"
#include "numeric/small_systems.hpp"
#include "support/make_state.hpp"
#include "support/reference_steps.hpp"
#include "support/temp_files.hpp"

namespace {

template <class F>
double best_seconds(int repeats, F&& f) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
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

  ModelState s = test::make_state(G, N, K);
  test::randomise_state(s, 1, 0.1);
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

  // (b) the per-item inverse the updates call, and in the same run the LU
  // path it replaced, on the same symmetric positive definite system.
  const Matrix A = s.EXX + Matrix::Identity(K, K);
  const auto time_inversions = [&](auto invert) {
    return best_seconds(repeats, [&] {
#pragma omp parallel
      {
        Matrix work(K, K), V(K, K);
#pragma omp for schedule(dynamic, 64)
        for (int i = 0; i < G + N; ++i) {
          work = A;
          invert(work, V);
        }
      }
    });
  };
  const double inversions = time_inversions([](auto A, auto V) { invert_in_place(A, V); });
  const double lu_inversions = time_inversions([](auto A, auto V) { invert_by_lu_in_place(A, V); });
  std::printf(
      "(b) %d inversions of %d x %d: %.3f s, %.1f us per system and thread (LU path: %.3f s, "
      "ratio %.2f)\n",
      G + N, K, K, inversions, 1e6 * inversions / (G + N) * omp_get_max_threads(), lu_inversions,
      inversions / lu_inversions);

  // (c) whole iterations of the program on a synthetic low-rank input from
  // the seeded random start, timed after a few warm-up iterations.
  Matrix Y = s.LAM * s.EX + s.Y;
  Vector mu = Y.rowwise().mean();
  Y.colwise() -= mu;
  ModelState fit = init_model_state(G, N, K, std::move(Y), std::move(mu), 1);
  constexpr int kWarmUp = 3;
  for (int it = 0; it < kWarmUp; ++it) run_update_steps(fit, it);
  using Step = void (*)(ModelState&);
  const std::pair<const char*, Step> steps[] = {
      {"scales",
       [](ModelState& m) {
         update_factor_scales(m);
         update_loading_scales(m);
       }},
      {"prune", [](ModelState& m) { prune_components(m, kWarmUp); }},
      {"locals",
       [](ModelState& m) {
         update_factor_locals(m);
         update_loading_locals(m);
       }},
      {"factor", factor_update},
      {"loading", loading_update},
      {"mixture", mixture_update},
      {"noise", noise_update}};
  constexpr int kSteps = sizeof(steps) / sizeof(steps[0]);
  double best[kSteps], best_total = 1e300;
  std::fill(best, best + kSteps, 1e300);
  for (int r = 0; r < repeats; ++r) {
    double total = 0;
    for (int i = 0; i < kSteps; ++i) {
      const double t = best_seconds(1, [&] { steps[i].second(fit); });
      best[i] = std::min(best[i], t);
      total += t;
    }
    best_total = std::min(best_total, total);
  }
  const double on = (fit.THETA.array() != 0.0).count() / double(fit.THETA.size());
  std::printf(
      "(c) full iteration (K = %d, %.0f%% of loadings on, after %d warm-up iterations): %.3f s\n   "
      " ",
      fit.K, 100 * on, kWarmUp, best_total);
  for (int i = 0; i < kSteps; ++i)
    std::printf("%s %.3f s%s", steps[i].first, best[i], i + 1 < kSteps ? ", " : "\n");
  std::printf("ratio (c) / ((a) + (b)) = %.2f\n", best_total / (products + inversions));

  // A result set of the fitted state, written as a run writes its snapshots.
  const test::TempDir dir;
  const double write = best_seconds(repeats, [&] { write_result_set(fit, dir.path, "_bench"); });
  std::printf("result set written in %.3f s (into a temporary directory)\n", write);
  return 0;
}
