#pragma once

#include "core/types.hpp"

namespace sf {

// Row means as the column sum times 1.0 / N, then every column of Y minus
// the means. Returns the means.
Vector centre_rows(Matrix& Y);

// The median over genes of the variance of a row of the centred Y (its sum
// of squares divided by N); 0 for a matrix without rows or columns.
double median_gene_variance(const Matrix& Y);

}  // namespace sf
