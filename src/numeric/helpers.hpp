#pragma once

#include <vector>

#include "core/types.hpp"

namespace sf {

// The model's test against 0: a value is nonzero when it is neither 0
// (negative zero included) nor NaN, so a NaN behaves like 0 everywhere.
inline bool is_nonzero(double v) { return v < 0.0 || v > 0.0; }

// Log density of a normal distribution. A zero or NaN variance gives +infinity
// whatever x is: a switched-off coefficient scores +infinity.
double log_norm(double x, double mean, double variance);

// Log density of a gamma distribution with the given shape and rate (inverse
// scale): shape log(rate) - rate x - log Gamma(shape) + (shape - 1) log(x).
double log_gamma(double x, double shape, double rate);

// The same two densities with the logarithms they take given by a caller that
// needs them again: log_variance = log(variance), log_x = log(x) and
// log_rate = log(rate) give exactly the value of log_norm and log_gamma.
double log_norm_with_log(double x, double mean, double variance, double log_variance);
double log_gamma_with_logs(double x, double shape, double rate, double log_x, double log_rate);

// destination(i) = 1 / source(i) for i = 0 .. n-1: the inverse of a diagonal
// matrix held as its diagonal. n <= 0 writes nothing.
void inv_psi(const Vector& source, Vector& destination, int n);

// Gather and scatter of selected entries; idx holds zero-based indices. Each
// loops i = 0 .. count-1 in order; entries
// not selected are neither read nor written. count <= 0 does nothing.
//   cpy_row_matrix:     destination(0, i) = source(row, idx(i))
//   cpy_row_matrix_bak: destination(row, idx(i)) = source(0, i)
//   cpy_col_matrix:     destination(i, column) = source(idx(i), source_column)
//   cpy_col_matrix_bak: destination(idx(i), column) = source(i, source_column)
void cpy_row_matrix(Matrix& destination, const Matrix& source, const std::vector<int>& idx,
                    int count, int row);
void cpy_row_matrix_bak(Matrix& destination, const Matrix& source, const std::vector<int>& idx,
                        int count, int row);
void cpy_col_matrix(Matrix& destination, const Matrix& source, const std::vector<int>& idx,
                    int count, int column, int source_column);
void cpy_col_matrix_bak(Matrix& destination, const Matrix& source, const std::vector<int>& idx,
                        int count, int column, int source_column);

}  // namespace sf
