#include "io/expression_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <vector>

#include "core/errors.hpp"
#include "io/reader_rules.hpp"
#include "io/table_shape.hpp"

namespace sf {
namespace {

constexpr std::size_t kReadChunk = std::size_t{1} << 20;  // bytes per fread
constexpr std::int64_t kMaxCount = std::numeric_limits<int>::max();
constexpr unsigned char kGzipMagic[2] = {0x1f, 0x8b};
constexpr int kGzipWindowBits = 15 + 16;  // the largest window, gzip wrapper only

// The text of the expression file from the file's current position, in
// chunks: the bytes as they are, or, when the first two bytes are the gzip
// magic, the decompressed bytes of every gzip member in turn. Detection is by
// content, never by name. Compressed input streams through one chunk buffer,
// so memory stays at one chunk of each, whatever the size of the file.
class TextSource {
 public:
  TextSource(std::FILE* f, const std::string& path) : f_(f), path_(path) {
    peeked_ = std::fread(peek_, 1, sizeof peek_, f_);
    check_read();
    gzip_ = peeked_ == sizeof peek_ && static_cast<unsigned char>(peek_[0]) == kGzipMagic[0] &&
            static_cast<unsigned char>(peek_[1]) == kGzipMagic[1];
    if (!gzip_) return;
    try {
      compressed_.resize(kReadChunk);
    } catch (const std::bad_alloc&) {
      throw io_error("not enough memory to decompress expression file '" + path_ + "'");
    }
    std::memcpy(compressed_.data(), peek_, peeked_);
    z_.next_in = reinterpret_cast<unsigned char*>(compressed_.data());
    z_.avail_in = static_cast<unsigned>(peeked_);
    peeked_ = 0;
    if (inflateInit2(&z_, kGzipWindowBits) != Z_OK)
      throw io_error("not enough memory to decompress expression file '" + path_ + "'");
    inflating_ = true;
  }
  ~TextSource() {
    if (inflating_) inflateEnd(&z_);
  }
  TextSource(const TextSource&) = delete;
  TextSource& operator=(const TextSource&) = delete;

  // Up to `cap` (> 0) bytes of text into `dst`; 0 only at the end of the text.
  std::size_t read(char* dst, std::size_t cap) {
    return gzip_ ? inflate_into(dst, cap) : copy_into(dst, cap);
  }

 private:
  void check_read() const {
    if (std::ferror(f_))
      throw io_error("cannot read expression file '" + path_ + "': " + std::strerror(errno));
  }

  std::size_t copy_into(char* dst, std::size_t cap) {
    std::size_t got = std::min(peeked_, cap);
    std::memcpy(dst, peek_, got);
    std::memmove(peek_, peek_ + got, peeked_ - got);
    peeked_ -= got;
    if (got < cap) got += std::fread(dst + got, 1, cap - got, f_);
    check_read();
    return got;
  }

  std::size_t inflate_into(char* dst, std::size_t cap) {
    const auto out_cap = static_cast<unsigned>(std::min<std::size_t>(cap, kReadChunk));
    z_.next_out = reinterpret_cast<unsigned char*>(dst);
    z_.avail_out = out_cap;
    while (z_.avail_out == out_cap) {
      if (z_.avail_in == 0 && !at_eof_) {
        const std::size_t got = std::fread(compressed_.data(), 1, compressed_.size(), f_);
        check_read();
        at_eof_ = got == 0;
        z_.next_in = reinterpret_cast<unsigned char*>(compressed_.data());
        z_.avail_in = static_cast<unsigned>(got);
      }
      if (member_done_) {
        if (z_.avail_in == 0) break;  // the end of the last member is the end of the text
        inflateReset(&z_);            // concatenated gzip members form one text
        member_done_ = false;
      }
      if (z_.avail_in == 0)
        throw io_error("expression file '" + path_ +
                       "' ends in the middle of its gzip data (a truncated or unfinished file)");
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        member_done_ = true;
        ++members_;
      } else if (rc == Z_MEM_ERROR) {
        throw io_error("not enough memory to decompress expression file '" + path_ + "'");
      } else if (rc != Z_OK && rc != Z_BUF_ERROR && members_ > 0) {
        throw io_error("expression file '" + path_ +
                       "' holds bytes after the end of its gzip data that are not gzip data");
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        throw io_error("expression file '" + path_ + "' starts like gzip data but is corrupt (" +
                       (z_.msg != nullptr ? z_.msg : "invalid compressed data") + ")");
      }
    }
    return out_cap - z_.avail_out;
  }

  std::FILE* f_;
  const std::string& path_;
  char peek_[2] = {};
  std::size_t peeked_ = 0;  // bytes of peek_ not yet handed out (plain text only)
  bool gzip_ = false;
  bool inflating_ = false;
  bool at_eof_ = false;
  bool member_done_ = false;
  int members_ = 0;  // gzip members decompressed to their end
  std::vector<char> compressed_;
  z_stream z_{};
};

// How long a line may be: the reader's cap in the counting pass; in the
// parsing pass the longest line counted, since a longer one means the file
// has changed.
struct LineLimit {
  std::size_t max_bytes;
  bool counted;
};

[[noreturn]] void line_too_long(const std::string& name, std::int64_t line, LineLimit limit) {
  if (limit.counted)
    throw io_error("expression file '" + name + "', line " + std::to_string(line) +
                   ": the file changed while it was being read (a line longer than any counted)");
  throw io_error("expression file '" + name + "', line " + std::to_string(line) +
                 " is longer than " + std::to_string(limit.max_bytes) +
                 " bytes, the longest line this program reads (an expression table's lines are "
                 "far shorter): is this an expression table?");
}

std::vector<char> line_buffer(std::size_t bytes, const std::string& name, std::int64_t line,
                              std::size_t read_so_far) {
  try {
    return std::vector<char>(bytes);
  } catch (const std::bad_alloc&) {
    throw io_error("not enough memory to hold line " + std::to_string(line) +
                   " of expression file '" + name + "': " + std::to_string(read_so_far) +
                   " bytes of it read so far, without a line end");
  }
}

// Calls on_line(begin, end, line_number) for every line of the file from its
// current position and returns the number of bytes of text read. The line
// end (a line feed, with a carriage return before it) is not part of the
// line; *end is a NUL written in its place, so a line's last field is
// NUL-terminated too. A last line without a line end is still a line; nothing
// follows a final line end. The text is streamed in large chunks through one
// reused buffer; a line longer than the buffer grows it, up to the limit.
template <class OnLine>
std::uint64_t for_each_line(std::FILE* f, const std::string& name, LineLimit limit,
                            OnLine&& on_line) {
  TextSource source(f, name);
  // +1: room for the NUL after an unterminated last line
  std::vector<char> buf = line_buffer(kReadChunk + 1, name, 1, 0);
  std::size_t kept = 0;  // bytes of an unfinished line at the front of buf
  std::int64_t line = 0;
  std::uint64_t text_bytes = 0;
  const auto end_line = [&](char* begin, char* end) {
    if (end > begin && end[-1] == '\r') --end;
    if (static_cast<std::size_t>(end - begin) > limit.max_bytes)
      line_too_long(name, line + 1, limit);
    *end = '\0';
    on_line(begin, end, ++line);
  };
  // The start of the text, whole, for its rules.
  std::size_t got = 0;
  while (got < kTextStartBytes) {
    const std::size_t more = source.read(buf.data() + got, kTextStartBytes - got);
    if (more == 0) break;
    got += more;
  }
  const std::size_t skip = check_text_start(buf.data(), got, name);
  got -= skip;
  std::memmove(buf.data(), buf.data() + skip, got);
  while (got > 0) {
    text_bytes += got;
    char* p = buf.data();
    char* const end = p + kept + got;
    char* search = p + kept;  // the kept bytes hold no line end
    while (char* nl = static_cast<char*>(
               std::memchr(search, '\n', static_cast<std::size_t>(end - search)))) {
      end_line(p, nl);
      p = search = nl + 1;
    }
    kept = static_cast<std::size_t>(end - p);
    std::memmove(buf.data(), p, kept);
    // An unfinished line may still end with a carriage return and a line
    // feed: the buffer holds up to max_bytes + 2 bytes of a line, and the NUL.
    if (kept > limit.max_bytes + 1) line_too_long(name, line + 1, limit);
    if (kept == buf.size() - 1) {
      std::vector<char> bigger =
          line_buffer(std::min(buf.size() * 2, limit.max_bytes + 3), name, line + 1, kept);
      std::memcpy(bigger.data(), buf.data(), kept);
      buf.swap(bigger);
    }
    got = source.read(buf.data() + kept, buf.size() - 1 - kept);
  }
  if (kept > 0) end_line(buf.data(), buf.data() + kept);
  return text_bytes;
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

namespace {

// The counting pass's state. Faults found on the inspected first lines wait
// until the table's shape has been judged: a header line one field short
// would otherwise be reported as a line with too many fields.
struct CountState {
  ExpressionShape shape;
  std::int64_t first_fields = 0;
  std::int64_t genes = 0;              // lines up to the last one that is not blank
  std::int64_t blank_short_lines = 0;  // short blank lines after the last gene so far
  std::int64_t first_blank_short = 0;
  TableSample sample;
  std::string deferred;  // the first fault of the inspected lines
};

void count_line(CountState& st, const char* begin, const char* end, std::int64_t line, char sep,
                const std::string& path) {
  if (line == 2 && st.first_fields == 0) throw no_fields_error(path, false);
  const LineScan scan = scan_line(begin, end, sep);
  if (scan.carriage_return)
    throw io_error(where(path, line) +
                   " holds a carriage return inside the line: its lines seem to end with a "
                   "carriage return alone (old Mac text); this program reads lines ended by a "
                   "line feed, or a carriage return and a line feed: tr '\\r' '\\n' < FILE > "
                   "NEW converts the file");
  const bool inspected = line <= kShapeLines;
  if (inspected) sample_line(st.sample, begin, end, sep, line);
  if (scan.may_hold_word) {
    if (!inspected)
      check_missing_words(begin, end, sep, line, path);
    else if (st.deferred.empty()) {
      try {
        check_missing_words(begin, end, sep, line, path);
      } catch (const RunError& e) {
        st.deferred = e.what();
      }
    }
  }
  const std::int64_t fields =
      begin == end ? 0 : (end[-1] == sep ? scan.separators : scan.separators + 1);
  if (line == 1) {
    st.first_fields = fields;
    st.genes = 1;
    checked_dimension(fields, "fields in its first line", "samples", path);
    return;
  }
  if (fields > st.first_fields) {
    const std::string fault = where(path, line) + " has " + std::to_string(fields) +
                              " fields, more than the " + std::to_string(st.first_fields) +
                              " of the first line";
    if (!inspected) throw io_error(fault);
    if (st.deferred.empty()) st.deferred = fault;
  }
  const bool is_short = fields < st.first_fields;
  // A line of blanks (or nothing) after which only such lines follow is not a
  // gene: files often end with an empty line.
  if (is_blank_text(begin, end)) {
    if (is_short && st.blank_short_lines++ == 0) st.first_blank_short = line;
    return;
  }
  // The blank lines before this one are genes after all.
  if (st.blank_short_lines > 0 && st.shape.short_lines == 0)
    st.shape.first_short_line = st.first_blank_short;
  st.shape.short_lines += st.blank_short_lines;
  st.blank_short_lines = 0;
  st.genes = line;
  if (is_short && st.shape.short_lines++ == 0) st.shape.first_short_line = line;
}

void judge_inspected_lines(const CountState& st, const std::string& path) {
  check_table_shape(st.sample, path);
  if (!st.deferred.empty()) throw io_error(st.deferred);
}

}  // namespace

ExpressionShape count_expression_file(std::FILE* f, char sep, const std::string& path,
                                      std::size_t max_line_bytes) {
  const std::string name = shown_path(path);
  CountState st;
  std::int64_t lines = 0;
  st.shape.text_bytes = for_each_line(
      f, name, {max_line_bytes, false}, [&](const char* begin, const char* end, std::int64_t line) {
        lines = line;
        st.shape.longest_line =
            std::max(st.shape.longest_line, static_cast<std::size_t>(end - begin));
        count_line(st, begin, end, line, sep, name);
        if (line == kShapeLines) judge_inspected_lines(st, name);
      });
  if (st.first_fields == 0) throw no_fields_error(name, lines == 0);
  if (lines < kShapeLines) judge_inspected_lines(st, name);
  st.shape.G = checked_dimension(st.genes, "lines", "genes", name);
  st.shape.N = checked_dimension(st.first_fields, "fields in its first line", "samples", name);
  return st.shape;
}

ParseReport parse_expression_file(std::FILE* f, char sep, const std::string& path,
                                  const ExpressionShape& shape, Matrix& Y) {
  const std::string name = shown_path(path);
  std::clearerr(f);
  if (std::fseek(f, 0, SEEK_SET) != 0) {
    const bool pipe = errno == ESPIPE;
    throw io_error("cannot rewind expression file '" + name + "': " + std::strerror(errno) +
                   (pipe ? " (the file is read twice, so it cannot be a pipe: write it to a file "
                           "first; a gzip file is read directly)"
                         : ""));
  }
  ParseReport report;
  const Index G = Y.rows();
  const Index N = Y.cols();
  const std::uint64_t text_bytes = for_each_line(
      f, name, {shape.longest_line, true}, [&](char* p, char* const end, std::int64_t line) {
        if (p == end) return;  // an empty line has no fields: its row stays 0
        const Index r = static_cast<Index>(line - 1);
        if (r >= G) {
          if (is_blank_text(p, end)) return;  // a blank line after the last gene
          throw io_error(where(name, line) + ": the file grew while it was being read");
        }
        for (Index c = 0;; ++c) {
          char* stop = static_cast<char*>(std::memchr(p, sep, static_cast<std::size_t>(end - p)));
          if (stop == nullptr) stop = end;
          if (c >= N)
            throw io_error(where(name, line) + ": the file changed while it was being read");
          *stop = '\0';  // strtod must not run over an empty field's separator
          const FieldNumber v = read_terminated_field(p, stop);
          if (!std::isfinite(v.value))
            throw io_error(where(name, line) + ", field " + std::to_string(c + 1) + ": '" +
                           shown(p, stop) + "' is not a finite number");
          if (!v.plain && report.odd_fields++ == 0) {
            report.first_odd_line = line;
            report.first_odd_field = c + 1;
          }
          Y(r, c) = v.value;
          if (stop == end || stop + 1 == end) break;  // a trailing separator opens no field
          p = stop + 1;
        }
      });
  if (text_bytes != shape.text_bytes)
    throw io_error("expression file '" + name + "' changed while it was being read (" +
                   std::to_string(shape.text_bytes) +
                   " bytes of text when its lines were counted, " + std::to_string(text_bytes) +
                   " when they were read)");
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

void report_read_warnings(std::ostream& err, const std::string& raw_path,
                          const ExpressionShape& shape, const ParseReport& report) {
  const std::string path = shown_path(raw_path);
  if (report.odd_fields > 0)
    err << "sparsefactor: warning: " << report.odd_fields << " field(s) of expression file '"
        << path
        << "' are not plain numbers and were read by their leading number (0 when there is none); "
           "the first is line "
        << report.first_odd_line << ", field " << report.first_odd_field << '\n';
  if (shape.short_lines > 0)
    err << "sparsefactor: warning: " << shape.short_lines << " line(s) of expression file '" << path
        << "' have fewer than the " << shape.N
        << " fields of the first line and were filled with 0; the first is line "
        << shape.first_short_line << '\n';
}

}  // namespace sf
