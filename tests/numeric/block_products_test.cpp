/*
 * Compares products formed in blocks with the same products written as single Eigen expressions on
 * random data. Two of the functions size their own output; the third fills a caller's buffer for a
 * range of rows, so the test walks the genes block by block and assembles the fit.
 */
#include "numeric/block_products.hpp"

#include <gtest/gtest.h>

#include <random>

namespace sf {
namespace {

// maxCoeff needs at least one entry, and at K = 0 two of the products have none.
double max_abs_diff(const Matrix& a, const Matrix& b) {
  return a.size() == 0 ? 0.0 : (a - b).cwiseAbs().maxCoeff();
}

// Several blocks with a ragged last one in every direction, and K = 0.
TEST(BlockProducts, AgreeWithThePlainProducts) {
  std::mt19937_64 rng(2);
  std::normal_distribution<double> normal;
  for (int K : {5, 0}) {
    const Index G = 2 * kGeneBlock + 37, N = 2 * kSampleBlock + 9;
    Matrix Y(G, N), LAM(G, K), EX(K, N);
    Vector psi_inv(G);
    for (double& v : Y.reshaped()) v = normal(rng);
    for (double& v : LAM.reshaped()) v = normal(rng);
    for (double& v : EX.reshaped()) v = normal(rng);
    // Keeps the precisions at 0.5 or more.
    for (double& v : psi_inv) v = 0.5 + std::abs(normal(rng));

    Matrix lam_psi_y, psi_y_ex;
    form_lam_psi_y(LAM, psi_inv, Y, lam_psi_y);
    form_psi_y_ex(Y, psi_inv, EX, psi_y_ex);
    Matrix fitted(G, N);
    for (Index first = 0; first < G; first += kGeneBlock) {
      // The last block can be shorter than the buffer, so only its top rows are copied.
      const Index rows = std::min(kGeneBlock, G - first);
      Matrix block(kGeneBlock, N);
      form_lam_ex_rows(LAM, EX, first, rows, block);
      fitted.middleRows(first, rows) = block.topRows(rows);
    }

    const Matrix want_lpy = (LAM.transpose() * psi_inv.asDiagonal()) * Y;
    const Matrix want_pye = (psi_inv.asDiagonal() * Y) * EX.transpose();
    const Matrix want_fit = LAM * EX;
    ASSERT_EQ(lam_psi_y.rows(), K);
    ASSERT_EQ(lam_psi_y.cols(), N);
    ASSERT_EQ(psi_y_ex.rows(), G);
    ASSERT_EQ(psi_y_ex.cols(), K);
    EXPECT_LE(max_abs_diff(lam_psi_y, want_lpy), 1e-12) << K;
    EXPECT_LE(max_abs_diff(psi_y_ex, want_pye), 1e-12) << K;
    EXPECT_LE(max_abs_diff(fitted, want_fit), 1e-12) << K;
    // An empty sum must still be written as zeros, because block starts uninitialised.
    if (K == 0) {
      EXPECT_TRUE((fitted.array() == 0.0).all());
    }
  }
}

}  // namespace
}  // namespace sf
