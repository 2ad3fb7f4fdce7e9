#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "core/types.hpp"
#include "io/file_handle.hpp"
#include "io/reader_rules.hpp"

namespace sf {

// The expression file: one gene per line, one sample per field, fields
// separated by one character (tab or blank), no header. It is read twice:
// once to count genes and samples, once to parse the numbers straight into
// the G x N matrix that becomes Y. A file whose first two bytes are the gzip
// magic (1f 8b) is decompressed on the fly in both passes, whatever its name,
// and its text follows the same rules; corrupt or truncated gzip data is an
// input/output RunError naming the file.

// The separator character of a separator word: '\t' for "tab", ' ' for
// "space", '\0' for any other word.
char separator_for_word(const std::string& word);

// Opens the file for reading; null on failure, with errno telling why.
InputFile open_expression_file(const std::string& path);

struct ExpressionShape {
  int G = 0;                          // lines of the file
  int N = 0;                          // fields of the first line
  std::int64_t short_lines = 0;       // lines with fewer fields than the first
  std::int64_t first_short_line = 0;  // 1-based line number of the first of them
  std::uint64_t text_bytes = 0;       // bytes of text (decompressed, without a byte-order mark)
  std::size_t longest_line = 0;       // bytes, without the line end
};

// Lines and fields are counted in 64 bits; G and N are 32-bit ints. Returns
// `count` as an int, or throws an input/output RunError naming the file when it
// exceeds INT32_MAX, e.g. "... has 3000000000 lines, more than the 2147483647
// genes this program can hold".
int checked_dimension(std::int64_t count, const char* counted, const char* unit,
                      const std::string& path);

// Counting pass from the start of the file. Throws an input/output RunError
// for every refusal of reader_rules.hpp (a line longer than max_line_bytes
// among them) and when the file cannot be read. Messages name the path with
// its control bytes escaped.
ExpressionShape count_expression_file(std::FILE* f, char sep, const std::string& path,
                                      std::size_t max_line_bytes = kMaxLineBytes);

struct ParseReport {
  // Fields that are not plain numbers: no numeric prefix (read as 0) or
  // characters after the number other than blanks and a carriage return.
  std::int64_t odd_fields = 0;
  std::int64_t first_odd_line = 0;   // 1-based
  std::int64_t first_odd_field = 0;  // 1-based
};

// Parsing pass: rewinds the file and sets Y(r, c) to the strtod value of
// field c of line r. Y must be shape.G x shape.N and zero; entries no field
// fills stay 0. Throws an input/output RunError on a field that converts to
// NaN or an infinity, on a read error, or when the file is no longer the one
// counted (other bytes, more lines, longer lines).
ParseReport parse_expression_file(std::FILE* f, char sep, const std::string& path,
                                  const ExpressionShape& shape, Matrix& Y);

// A G x N matrix of zeros; an input/output RunError when the memory is not there.
Matrix allocate_expression_matrix(int G, int N);

// The warnings for odd fields and short lines, one line each on `err`.
void report_read_warnings(std::ostream& err, const std::string& path, const ExpressionShape& shape,
                          const ParseReport& report);

}  // namespace sf
