/*
 * Forms the large matrix products in blocks of fixed size. The two parallel functions resize their
 * result first, then let each block write only its own columns or rows, so threads share inputs
 * but never an output entry. The product of LAM and EX is left to the caller's loop, one block per
 * call.
 */
#include "numeric/block_products.hpp"

#include <algorithm>
#include <vector>

#include "numeric/parallel.hpp"

namespace sf {

namespace {
// Rounds up: 130 samples in blocks of 64 give (130 + 63) / 64 = 3, the last holding 2 columns.
Index block_count(Index total, Index block) { return (total + block - 1) / block; }
}  // namespace

void form_lam_psi_y(const Matrix& LAM, const Vector& PSI_INV, const Matrix& Y, Matrix& LAM_PSI_Y) {
  const Index K = LAM.cols();
  const Index N = Y.cols();
  LAM_PSI_Y.resize(K, N);
  if (K == 0 || N == 0) return;
  const Matrix weighted = LAM.transpose() * PSI_INV.asDiagonal();  // K x G
  const Index blocks = block_count(N, kSampleBlock);
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads_for(2.0 * K * Y.rows() * N))
  for (Index j = 0; j < blocks; ++j) {
    const Index first = j * kSampleBlock;
    const Index cols = std::min(kSampleBlock, N - first);
    LAM_PSI_Y.middleCols(first, cols).noalias() = weighted * Y.middleCols(first, cols);
  }
}

void form_psi_y_ex(const Matrix& Y, const Vector& PSI_INV, const Matrix& EX, Matrix& PSI_Y_EX) {
  const Index G = Y.rows();
  const Index N = Y.cols();
  const Index K = EX.rows();
  PSI_Y_EX.resize(G, K);
  if (G == 0 || K == 0) return;
  const Index blocks = block_count(G, kGeneBlock);
  const int threads = threads_for(2.0 * G * N * K);
  // Per-thread buffers made before the parallel loop, where a failed
  // allocation can still reach the caller.
  std::vector<Matrix> weighted_of(threads);
  for (Matrix& w : weighted_of) w.resize(std::min(kGeneBlock, G), N);
#pragma omp parallel num_threads(threads)
  {
    Matrix& weighted = weighted_of[omp_get_thread_num()];
#pragma omp for schedule(dynamic, 1)
    for (Index j = 0; j < blocks; ++j) {
      const Index first = j * kGeneBlock;
      const Index rows = std::min(kGeneBlock, G - first);
      // The last block can be shorter than the buffer; taking its top rows keeps an earlier
      // block's leftovers out of the product.
      auto w = weighted.topRows(rows);
      w.noalias() = PSI_INV.segment(first, rows).asDiagonal() * Y.middleRows(first, rows);
      PSI_Y_EX.middleRows(first, rows).noalias() = w * EX.transpose();
    }
  }
}

void form_lam_ex_rows(const Matrix& LAM, const Matrix& EX, Index first, Index rows,
                      Matrix& fitted) {
  // Rows of fitted below these keep their old contents, and noalias requires that fitted share no
  // storage with LAM or EX.
  fitted.topRows(rows).noalias() = LAM.middleRows(first, rows) * EX;
}

}  // namespace sf
