/*
 * Centres the expression matrix in place and takes the median of its row variances, a mean square
 * that is a variance only once the rows have mean zero.
 */
#include "model/centring.hpp"

#include <algorithm>

namespace sf {

Vector centre_rows(Matrix& Y) {
  Vector mu = Vector::Zero(Y.rows());
  for (Index n = 0; n < Y.cols(); ++n) mu += Y.col(n);
  const double r = 1.0 / static_cast<double>(Y.cols());
  mu *= r;
  for (Index n = 0; n < Y.cols(); ++n) Y.col(n) -= mu;
  return mu;
}

double median_gene_variance(const Matrix& Y) {
  if (Y.rows() == 0 || Y.cols() == 0) return 0.0;
  Vector variance = Vector::Zero(Y.rows());
  for (Index n = 0; n < Y.cols(); ++n) variance += Y.col(n).cwiseAbs2();  // column order: one sweep
  variance /= static_cast<double>(Y.cols());
  double* const begin = variance.data();
  double* const end = begin + variance.size();
  // For four values mid is index 2, the upper middle; nth_element leaves nothing larger before it,
  // so the largest of that part is the lower middle.
  double* const mid = begin + variance.size() / 2;
  std::nth_element(begin, mid, end);
  if (variance.size() % 2 == 1) return *mid;
  return 0.5 * (*mid + *std::max_element(begin, mid));
}

}  // namespace sf
