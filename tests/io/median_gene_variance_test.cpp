#include <gtest/gtest.h>

#include "io/expression_reader.hpp"

namespace sf {
namespace {

// Rows of the centred Y with the variances (sum of squares / N) 4, 1, 9, 0.25:
// each row is +-sqrt(v) over four samples.
Matrix centred_rows(std::initializer_list<double> sds) {
  Matrix Y(static_cast<Index>(sds.size()), 4);
  Index g = 0;
  for (double sd : sds) Y.row(g++) << sd, -sd, -sd, sd;
  return Y;
}

TEST(MedianGeneVariance, OddEvenAndEmpty) {
  EXPECT_DOUBLE_EQ(median_gene_variance(centred_rows({2, 1, 3})), 4.0);
  EXPECT_DOUBLE_EQ(median_gene_variance(centred_rows({2, 1, 3, 0.5})), 2.5);  // (1 + 4) / 2
  EXPECT_DOUBLE_EQ(median_gene_variance(centred_rows({0.3})), 0.09);
  EXPECT_EQ(median_gene_variance(Matrix(0, 4)), 0.0);
  EXPECT_EQ(median_gene_variance(Matrix(3, 0)), 0.0);
}

TEST(MedianGeneVariance, LeavesYAsItWas) {
  const Matrix Y = centred_rows({3, 2, 1, 0.5, 4});
  const Matrix copy = Y;
  EXPECT_DOUBLE_EQ(median_gene_variance(Y), 4.0);
  EXPECT_TRUE(Y == copy);
}

}  // namespace
}  // namespace sf
