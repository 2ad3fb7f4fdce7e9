#pragma once

#include <Eigen/Dense>
#include <cstdio>
#include <ostream>

namespace sf {

// Significant digits of every number written to a file, and the digits at
// which the column width is measured wherever the matrix is written.
constexpr int kFileDigits = 6;

// Writes M in the program's one matrix text format: entries right-aligned in
// a common width w, columns separated by one blank, rows by a line end, no
// line end after the last row (the caller adds exactly one). w is the widest
// entry of columns 1 .. C-1 formatted at 6 significant digits (0 for a single
// column); values are printed at the stream's own precision in the default
// (%g-like) notation. An empty matrix writes nothing.
void write_matrix_text(std::ostream& out, const Eigen::Ref<const Eigen::MatrixXd>& M);

// The same format written to a C stream at `digits` significant digits; the
// fast path of the file writers. Returns false when a write failed.
bool write_matrix_text(std::FILE* out, const Eigen::Ref<const Eigen::MatrixXd>& M,
                       int digits = kFileDigits);

}  // namespace sf
