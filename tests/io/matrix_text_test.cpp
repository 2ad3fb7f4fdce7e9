/*
 * Matrices go through write_matrix_text, and the exact text is compared, both through a string
 * stream and through a C file. The expected strings fix the layout: one blank between columns, no
 * line break after the last row, and a fill width w that is the longest value outside the first
 * column. The helper rows builds the input and text_of returns what was written.
 */
#include "io/matrix_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "support/temp_files.hpp"

namespace sf {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::string text_of(const Eigen::MatrixXd& M, int precision = 6) {
  std::ostringstream s;
  s.precision(precision);
  write_matrix_text(s, M);
  return s.str();
}

Eigen::MatrixXd rows(std::initializer_list<std::initializer_list<double>> r) {
  // The first row sets the column count, so the list needs at least one row and its rows must be
  // equally long.
  Eigen::MatrixXd M(static_cast<Eigen::Index>(r.size()),
                    static_cast<Eigen::Index>(r.begin()->size()));
  Eigen::Index i = 0;
  for (const auto& row : r) {
    Eigen::Index j = 0;
    for (double v : row) M(i, j++) = v;
    ++i;
  }
  return M;
}

// For {1, 100}, {2, 3} w is 3, from 100, and the 1 is padded to match; for {123456, 1}, {2, 3} w
// is 1 and the longer first value simply overruns it.
TEST(MatrixText, Layouts) {
  struct Case {
    const char* what;
    Eigen::MatrixXd M;
    const char* want;
  } cases[] = {
      {"worked example, w from 3.25", rows({{1, 0.5, -2}, {10, 3.25, 4}}),
       "   1  0.5   -2\n  10 3.25    4"},
      {"single column has no fill", rows({{1}, {-123.5}, {1e-05}}), "1\n-123.5\n1e-05"},
      {"single row", rows({{7, 8, 9}}), "7 8 9"},
      {"wide first column is not cut", rows({{123456, 1}, {2, 3}}), "123456 1\n2 3"},
      {"first column narrower than w", rows({{1, 100}, {2, 3}}), "  1 100\n  2   3"},
      {"negative zero", rows({{-0.0, -0.0}}), "-0 -0"},
      {"non-finite values", rows({{0, std::nan(""), kInf, -kInf}}), "   0  nan  inf -inf"},
      {"6 digits, fixed and scientific", rows({{0, 1e6, 0.0001, 2.5e-05, 1.23456789, 1e-10}}),
       "      0   1e+06  0.0001 2.5e-05 1.23457   1e-10"},
      {"whole-number counts", rows({{10, 3, 12, 7}}), "10  3 12  7"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(c.M), c.want) << c.what;
}

// One zero dimension is enough: four rows without columns give no line breaks either.
TEST(MatrixText, EmptyMatrixWritesNothing) {
  EXPECT_EQ(text_of(Eigen::MatrixXd(0, 3)), "");
  EXPECT_EQ(text_of(Eigen::MatrixXd(4, 0)), "");
  EXPECT_EQ(text_of(Eigen::MatrixXd(0, 0)), "");
}

TEST(MatrixText, StreamPrecisionFormatsWidthStaysAtSixDigits) {
  // w comes from 0.333333 (8 characters at 6 digits) although the values are
  // printed at 10 digits and so are longer than w.
  const Eigen::MatrixXd M = rows({{2, 1.0 / 3}, {1.0 / 7, 5}});
  EXPECT_EQ(text_of(M, 10), "       2 0.3333333333\n0.1428571429        5");
}

TEST(MatrixText, CStreamMatchesStreamOutput) {
  test::TempDir dir;
  const Eigen::MatrixXd M = rows({{1, 0.5, -2}, {10, 3.25, 4}, {-0.0, 1e-7, 123456789}});
  const std::string path = dir / "m";
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(write_matrix_text(f, M));
  // Closing flushes the buffered text, which must reach the file before it is read back.
  std::fclose(f);
  EXPECT_EQ(test::read_file(path), text_of(M));
}

}  // namespace
}  // namespace sf
