#include "model/centring.hpp"

#include <gtest/gtest.h>

namespace sf {
namespace {

TEST(CentreRows, RowMeansUseTheReciprocalOfN) {
  Matrix Y(2, 5);
  Y << 0.1, 0, 0, 0, 0,  //
      1, 2, 3, 4, 5;
  const Vector mu = centre_rows(Y);
  // 0.1 * (1.0 / 5) is 0.020000000000000004, one ulp away from 0.1 / 5.
  EXPECT_EQ(mu(0), 0.020000000000000004);
  EXPECT_EQ(mu(1), 3.0);
  Matrix centred(2, 5);
  centred << 0.1 - mu(0), -mu(0), -mu(0), -mu(0), -mu(0),  //
      -2, -1, 0, 1, 2;
  EXPECT_EQ(Y, centred);
}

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

}  // namespace
}  // namespace sf
