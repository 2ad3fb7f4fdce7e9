#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sf {

// Tables as R and pandas write them are not the bare matrix the program
// reads: a header line, a column of names, commas instead of tabs, NA for a
// missing value. Read as numbers they give a fit on a matrix of zeros that
// looks like any other, so the counting pass recognises these forms on the
// first lines of the file (and missing-value words on every line) and
// refuses them with the command that mends the table.

// The command, shown in every refusal, that turns such a table into the
// program's input.
constexpr const char* kPrepareCommand = "sparsefactor-prepare";

// Lines inspected field by field, and fields inspected per line; further
// lines are only scanned for missing-value words.
constexpr std::int64_t kShapeLines = 100;
constexpr std::int64_t kShapeFields = 1000;

// The separator count of one line, whether it holds an 'n' or 'N', the
// letter every missing-value word has (no number written by a program does,
// except nan and inf, which the parser refuses anyway), and whether it holds a
// carriage return. One fused loop, so the counting pass still reads every
// byte once.
struct LineScan {
  std::int64_t separators = 0;
  bool may_hold_word = false;
  bool carriage_return = false;
};
LineScan scan_line(const char* begin, const char* end, char sep);

// What the table-shape rules need of one inspected line.
struct LineShape {
  std::int64_t line = 0;    // 1-based
  std::int64_t fields = 0;  // all fields of the line
  std::int64_t names = 0;   // inspected fields that are neither numbers, empty nor missing words
  std::int64_t first_name_field = 0;  // 1-based; 0 when there is no name
  std::string first_name;
  bool first_field_empty = false;
  bool first_field_is_name = false;
  char other_separator = '\0';  // one field holding this separator between values
  std::int64_t first_label = -1;  // the first field as a whole number in plain digits; -1 when it is not
  // The inspected fields (an empty first one aside) are the whole numbers k, k + 1, ... from k = 0 or 1:
  // the labels pandas gives the columns of a frame made from an array. Judged for the first line only.
  bool counts_up = false;
};

// The inspected first lines of a file, in order.
struct TableSample {
  std::vector<LineShape> lines;
};

// Inspects one line (begin..end, *end a NUL) for the table-shape rules.
void sample_line(TableSample& sample, const char* begin, const char* end, char sep,
                 std::int64_t line);

// Throws RunError (status 1) naming the file, a line and a field, and how to
// mend the table, when the inspected lines show a header line, a name
// column, a header line alone, or one field per line with another separator
// inside it. A numeric matrix with a few stray words in its first line or
// first column passes. `path` is the path as messages show it.
void check_table_shape(const TableSample& sample, const std::string& path);

// Throws RunError (status 1) for the first field of the line that is a
// missing-value word.
void check_missing_words(const char* begin, const char* end, char sep, std::int64_t line,
                         const std::string& path);

}  // namespace sf
