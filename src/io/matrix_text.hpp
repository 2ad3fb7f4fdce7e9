#pragma once

#include <Eigen/Dense>
#include <ostream>

namespace sf {

// Writes M in the program's one matrix text format: entries right-aligned in
// a common width w, columns separated by one blank, rows by a line end, no
// line end after the last row (the caller adds exactly one). w is the widest
// entry of columns 1 .. C-1 formatted at 6 significant digits (0 for a single
// column); values are printed at the stream's own precision in the default
// (%g-like) notation. An empty matrix writes nothing.
void write_matrix_text(std::ostream& out, const Eigen::Ref<const Eigen::MatrixXd>& M);

}  // namespace sf
