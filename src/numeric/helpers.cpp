/*
 * Evaluates normal and gamma log densities, inverts a diagonal and moves selected entries between
 * matrices. The plain densities take the logarithms and hand over to the variants that accept
 * them, so the formulas exist once. Each gather packs chosen entries at the front of a row or
 * column, and its _bak partner, given the same idx and count, puts them back.
 */
#include "numeric/helpers.hpp"

#include <cmath>
#include <limits>

#include "core/constants.hpp"

namespace sf {

double log_norm_with_log(double x, double mean, double variance, double log_variance) {
  // Neither below nor above 0: exactly 0 or NaN.
  if (!(variance < 0.0) && !(variance > 0.0)) return std::numeric_limits<double>::infinity();
  const double d = x - mean;
  double t = ((d * d) * (-0.5)) / variance;
  t = t + kNegHalfLogTwoPi;
  return t + (-0.5) * log_variance;
}

double log_gamma_with_logs(double x, double shape, double rate, double log_x, double log_rate) {
  const double a = shape * log_rate;
  // The model's one shape is 1/2, whose log-gamma is a constant; any other
  // shape (only tests pass one) goes to the C library.
  const double g = shape == kGammaShape ? kLogGammaHalf : std::lgamma(shape);
  const double b = (a - rate * x) - g;
  // With shape 1/2 the factor is -0.5, so x = 0, whose log is -infinity, scores +infinity.
  return b + (shape - 1.0) * log_x;
}

double log_norm(double x, double mean, double variance) {
  // A zero variance gives a log of -infinity here, which the callee never uses because it returns
  // first.
  return log_norm_with_log(x, mean, variance, std::log(variance));
}

double log_gamma(double x, double shape, double rate) {
  return log_gamma_with_logs(x, shape, rate, std::log(x), std::log(rate));
}

void inv_psi(const Vector& source, Vector& destination, int n) {
  // The destination must already hold n entries, as nothing is resized.
  for (int i = 0; i < n; ++i) destination(i) = 1.0 / source(i);
}

void cpy_row_matrix(Matrix& destination, const Matrix& source, const std::vector<int>& idx,
                    int count, int row) {
  for (int i = 0; i < count; ++i) destination(0, i) = source(row, idx[i]);
}

void cpy_row_matrix_bak(Matrix& destination, const Matrix& source, const std::vector<int>& idx,
                        int count, int row) {
  // With idx = {2, 5}, source columns 0 and 1 go to columns 2 and 5; for a repeated index the
  // later value stays.
  for (int i = 0; i < count; ++i) destination(row, idx[i]) = source(0, i);
}

void cpy_col_matrix(Matrix& destination, const Matrix& source, const std::vector<int>& idx,
                    int count, int column, int source_column) {
  for (int i = 0; i < count; ++i) destination(i, column) = source(idx[i], source_column);
}

void cpy_col_matrix_bak(Matrix& destination, const Matrix& source, const std::vector<int>& idx,
                        int count, int column, int source_column) {
  for (int i = 0; i < count; ++i) destination(idx[i], column) = source(i, source_column);
}

}  // namespace sf
