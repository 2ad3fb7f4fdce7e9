// Noise update, for each gene g:
//
//   S(g)   = Y(g,:) Y(g,:)^T - 2 (LAM EX)(g,:) Y(g,:)^T + LAM(g,:) EXX LAM(g,:)^T
//   PSI(g) = (1 + S(g) / 2) / (1 + N / 2),   PSI_INV(g) = 1 / PSI(g)
//
// S(g) is the expected residual sum of squares of gene g over the factors,
// and PSI(g) the inverse of the posterior mean of 1 / PSI(g), whose prior is
// Ga(1, 1) (docs/model.md).
#include "inference/noise_update.hpp"

#include <algorithm>
#include <vector>

#include "numeric/block_products.hpp"
#include "numeric/helpers.hpp"
#include "numeric/parallel.hpp"

namespace sf {

namespace {
// Prior pseudo-observation of the noise variance: PSI = (1 + S/2) / (1 + N/2).
constexpr double kNoisePrior = 1.0;
constexpr double kHalf = 0.5;

// For the genes first .. first+rows-1: sums(i,0) = Y_g . Y_g and sums(i,1) =
// LAMEX_g . Y_g, each summed over the samples in ascending order, as a row dot
// product sums them. The block is swept column by column, so Y and the fitted
// rows are read contiguously once instead of one strided row at a time.
void gene_sums(const Matrix& Y, const Matrix& fitted, Index first, Index rows, Matrix& sums) {
  const Index N = Y.cols();
  double* square = sums.col(0).data();
  double* cross = sums.col(1).data();
  if (N == 0) sums.topRows(rows).setZero();
  for (Index n = 0; n < N; ++n) {
    const double* y = Y.col(n).data() + first;
    const double* f = fitted.col(n).data();
    if (n == 0) {
      for (Index i = 0; i < rows; ++i) {
        square[i] = y[i] * y[i];
        cross[i] = f[i] * y[i];
      }
    } else {
      for (Index i = 0; i < rows; ++i) {
        square[i] = square[i] + y[i] * y[i];
        cross[i] = cross[i] + f[i] * y[i];
      }
    }
  }
}
}  // namespace

void noise_update(ModelState& s) {
  const Index G = s.G;
  const Index N = s.N;
  const Index K = s.K;
  const double scale = 1.0 / (kHalf * static_cast<double>(s.N) + kNoisePrior);
  const Index blocks = (G + kGeneBlock - 1) / kGeneBlock;
  const int threads = threads_for(2.0 * G * N * K);
  // LAM * EX is formed one block of genes at a time; no G x N scratch. The
  // buffers are made before the parallel loop, where a failed allocation can
  // still reach the caller.
  std::vector<Matrix> fitted_of(threads), lam_exx_of(threads), sums_of(threads);
  for (int t = 0; t < threads; ++t) {
    fitted_of[t].resize(std::min(kGeneBlock, G), N);
    lam_exx_of[t].resize(1, K);
    sums_of[t].resize(std::min(kGeneBlock, G), 2);
  }
#pragma omp parallel num_threads(threads)
  {
    Matrix& fitted = fitted_of[omp_get_thread_num()];
    Matrix& lam_exx = lam_exx_of[omp_get_thread_num()];
    Matrix& sums = sums_of[omp_get_thread_num()];
#pragma omp for schedule(dynamic, 1)
    for (Index j = 0; j < blocks; ++j) {
      const Index first = j * kGeneBlock;
      const Index rows = std::min(kGeneBlock, G - first);
      form_lam_ex_rows(s.LAM, s.EX, first, rows, fitted);
      gene_sums(s.Y, fitted, first, rows, sums);
      for (Index i = 0; i < rows; ++i) {
        const Index g = first + i;
        const double s1 = sums(i, 0);
        const double s2 = (-2.0) * sums(i, 1) + s1;
        lam_exx.noalias() = s.LAM.row(g) * s.EXX;
        const double s3 = lam_exx.row(0).dot(s.LAM.row(g));
        s.PSI(g) = ((s3 + s2) * kHalf + kNoisePrior) * scale;
      }
    }
  }
  inv_psi(s.PSI, s.PSI_INV, s.G);
}

}  // namespace sf
