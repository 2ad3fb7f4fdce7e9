#include "io/matrix_text.hpp"

#include <algorithm>
#include <string>

namespace sf {
namespace {

// Room for any %g rendering of a double at up to 17 digits with sign,
// point, exponent and a generous margin for larger precisions.
constexpr int kNumberBuffer = 64;
constexpr int kMaxDigits = 40;

int format_number(char* buf, double v, int digits) {
  return std::snprintf(buf, kNumberBuffer, "%.*g", digits, v);
}

// The widest entry of columns 1 .. C-1 at the width digits.
int column_width(const Eigen::Ref<const Eigen::MatrixXd>& M) {
  char buf[kNumberBuffer];
  int w = 0;
  for (Eigen::Index j = 1; j < M.cols(); ++j)
    for (Eigen::Index i = 0; i < M.rows(); ++i)
      w = std::max(w, format_number(buf, M(i, j), kFileDigits));
  return w;
}

void append_padded(std::string& row, double v, int width, int digits) {
  char buf[kNumberBuffer];
  const int n = format_number(buf, v, digits);
  if (n < width) row.append(static_cast<std::size_t>(width - n), ' ');
  row.append(buf, static_cast<std::size_t>(n));
}

// Formats M row by row into one reused buffer and hands each row, with the
// line end that separates it from the next, to `sink`. Stops early when the
// sink reports a failure.
template <class Sink>
bool format_matrix(const Eigen::Ref<const Eigen::MatrixXd>& M, int digits, Sink&& sink) {
  if (M.rows() == 0 || M.cols() == 0) return true;
  digits = std::clamp(digits, 1, kMaxDigits);
  const int w = column_width(M);
  std::string row;
  row.reserve(static_cast<std::size_t>(M.cols()) * static_cast<std::size_t>(std::max(w, 16) + 1) +
              1);
  for (Eigen::Index i = 0; i < M.rows(); ++i) {
    row.clear();
    append_padded(row, M(i, 0), w, digits);
    for (Eigen::Index j = 1; j < M.cols(); ++j) {
      row.push_back(' ');
      append_padded(row, M(i, j), w, digits);
    }
    if (i + 1 < M.rows()) row.push_back('\n');
    if (!sink(row)) return false;
  }
  return true;
}

}  // namespace

void write_matrix_text(std::ostream& out, const Eigen::Ref<const Eigen::MatrixXd>& M) {
  // The stream's precision, as its own floating-point output would use it;
  // precision 0 in the default notation means one digit, as with %g.
  const int digits = static_cast<int>(out.precision());
  format_matrix(M, digits, [&](const std::string& row) {
    out.write(row.data(), static_cast<std::streamsize>(row.size()));
    return true;
  });
}

bool write_matrix_text(std::FILE* out, const Eigen::Ref<const Eigen::MatrixXd>& M, int digits) {
  return format_matrix(M, digits, [&](const std::string& row) {
    return std::fwrite(row.data(), 1, row.size(), out) == row.size();
  });
}

}  // namespace sf
