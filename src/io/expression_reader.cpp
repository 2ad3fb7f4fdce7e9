#include "io/expression_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <vector>

#include "io/errors.hpp"

namespace sf {
namespace {

constexpr std::size_t kReadChunk = std::size_t{1} << 20;  // bytes per fread
constexpr std::int64_t kMaxCount = std::numeric_limits<int>::max();

// Calls on_line(begin, end, line_number) for every line of the file from its
// current position. The line end is not part of the line; *end is a NUL
// written in its place, so a line's last field is NUL-terminated too. A last
// line without a line end is still a line; nothing follows a final line end.
// The file is streamed in large chunks through one reused buffer; a line
// longer than the buffer grows it.
template <class OnLine>
void for_each_line(std::FILE* f, const std::string& path, OnLine&& on_line) {
  std::vector<char> buf(kReadChunk + 1);  // +1: room for the NUL after an unterminated last line
  std::size_t kept = 0;                   // bytes of an unfinished line at the front of buf
  std::int64_t line = 0;
  for (;;) {
    if (kept == buf.size() - 1) buf.resize(buf.size() * 2);
    const std::size_t got = std::fread(buf.data() + kept, 1, buf.size() - 1 - kept, f);
    if (got == 0) {
      if (std::ferror(f))
        throw io_error("cannot read expression file '" + path + "': " + std::strerror(errno));
      break;
    }
    char* p = buf.data();
    char* const end = p + kept + got;
    while (char* nl = static_cast<char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) {
      *nl = '\0';
      on_line(p, nl, ++line);
      p = nl + 1;
    }
    kept = static_cast<std::size_t>(end - p);
    std::memmove(buf.data(), p, kept);
  }
  if (kept > 0) {
    buf[kept] = '\0';
    on_line(buf.data(), buf.data() + kept, ++line);
  }
}

// Fields of a line: each ends at the next separator or at the line end; an
// empty line has none, a trailing separator opens no further field, two
// adjacent separators enclose an empty one.
std::int64_t count_fields(const char* begin, const char* end, char sep) {
  if (begin == end) return 0;
  const std::int64_t seps = std::count(begin, end, sep);
  return end[-1] == sep ? seps : seps + 1;
}

bool only_blanks(const char* p, const char* end) {
  for (; p < end; ++p)
    if (*p != ' ' && *p != '\r') return false;
  return true;
}

// A field's text for a message: without carriage returns, cut to a sane length.
std::string field_text(const char* p) {
  constexpr std::size_t kShown = 40;
  std::string text;
  for (; *p != '\0' && text.size() < kShown; ++p)
    if (*p != '\r') text.push_back(*p);
  return text;
}

std::string where(const std::string& path, std::int64_t line) {
  return "expression file '" + path + "', line " + std::to_string(line);
}

RunError no_fields_error(const std::string& path, bool empty_file) {
  return io_error("expression file '" + path + "' has no fields in its first line" +
                  (empty_file ? " (the file is empty)" : "") +
                  "; it must hold one gene per line, one sample per field");
}

}  // namespace

char separator_for_word(const std::string& word) {
  if (word == "tab") return '\t';
  if (word == "space") return ' ';
  return '\0';
}

int checked_dimension(std::int64_t count, const char* counted, const char* unit,
                      const std::string& path) {
  if (count > kMaxCount)
    throw io_error("expression file '" + path + "' has " + std::to_string(count) + " " + counted +
                   ", more than the " + std::to_string(kMaxCount) + " " + unit +
                   " this program can hold");
  return static_cast<int>(count);
}

InputFile open_expression_file(const std::string& path) {
  return InputFile(std::fopen(path.c_str(), "rb"));
}

ExpressionShape count_expression_file(std::FILE* f, char sep, const std::string& path) {
  ExpressionShape shape;
  std::int64_t lines = 0;
  std::int64_t first_fields = 0;
  for_each_line(f, path, [&](const char* begin, const char* end, std::int64_t line) {
    lines = line;
    if (line == 2 && first_fields == 0) throw no_fields_error(path, false);
    const std::int64_t fields = count_fields(begin, end, sep);
    if (line == 1) {
      first_fields = fields;
      checked_dimension(fields, "fields in its first line", "samples", path);
      return;
    }
    if (fields > first_fields)
      throw io_error(where(path, line) + " has " + std::to_string(fields) +
                     " fields, more than the " + std::to_string(first_fields) +
                     " of the first line");
    if (fields < first_fields && shape.short_lines++ == 0) shape.first_short_line = line;
  });
  if (first_fields == 0) throw no_fields_error(path, lines == 0);
  shape.G = checked_dimension(lines, "lines", "genes", path);
  shape.N = checked_dimension(first_fields, "fields in its first line", "samples", path);
  return shape;
}

ParseReport parse_expression_file(std::FILE* f, char sep, const std::string& path, Matrix& Y) {
  std::clearerr(f);
  if (std::fseek(f, 0, SEEK_SET) != 0)
    throw io_error("cannot rewind expression file '" + path + "': " + std::strerror(errno));
  ParseReport report;
  const Index G = Y.rows();
  const Index N = Y.cols();
  for_each_line(f, path, [&](char* p, char* const end, std::int64_t line) {
    if (p == end) return;  // an empty line has no fields: its row stays 0
    const Index r = static_cast<Index>(line - 1);
    if (r >= G) throw io_error(where(path, line) + ": the file grew while it was being read");
    for (Index c = 0;; ++c) {
      char* stop = static_cast<char*>(std::memchr(p, sep, static_cast<std::size_t>(end - p)));
      if (stop == nullptr) stop = end;
      if (c >= N) throw io_error(where(path, line) + ": the file changed while it was being read");
      *stop = '\0';  // strtod must not run over an empty field's separator
      char* number_end = nullptr;
      const double v = std::strtod(p, &number_end);
      if (!std::isfinite(v))
        throw io_error(where(path, line) + ", field " + std::to_string(c + 1) + ": '" +
                       field_text(p) + "' is not a finite number");
      if ((number_end == p || !only_blanks(number_end, stop)) && report.odd_fields++ == 0) {
        report.first_odd_line = line;
        report.first_odd_field = c + 1;
      }
      Y(r, c) = v;
      if (stop == end || stop + 1 == end) break;  // a trailing separator opens no field
      p = stop + 1;
    }
  });
  return report;
}

Matrix allocate_expression_matrix(int G, int N) {
  try {
    return Matrix::Zero(G, N);
  } catch (const std::bad_alloc&) {
    throw io_error("not enough memory for the " + std::to_string(G) + " x " + std::to_string(N) +
                   " expression matrix");
  }
}

Vector centre_rows(Matrix& Y) {
  Vector mu = Vector::Zero(Y.rows());
  for (Index n = 0; n < Y.cols(); ++n) mu += Y.col(n);
  const double r = 1.0 / static_cast<double>(Y.cols());
  mu *= r;
  for (Index n = 0; n < Y.cols(); ++n) Y.col(n) -= mu;
  return mu;
}

void report_read_warnings(std::ostream& err, const std::string& path, const ExpressionShape& shape,
                          const ParseReport& report) {
  if (report.odd_fields > 0)
    err << "warning: " << report.odd_fields << " field(s) of expression file '" << path
        << "' are not plain numbers and were read by their leading number (0 when there is none); "
           "the first is line "
        << report.first_odd_line << ", field " << report.first_odd_field << '\n';
  if (shape.short_lines > 0)
    err << "warning: " << shape.short_lines << " line(s) of expression file '" << path
        << "' have fewer than the " << shape.N
        << " fields of the first line and were filled with 0; the first is line "
        << shape.first_short_line << '\n';
}

}  // namespace sf
