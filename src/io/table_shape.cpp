#include "io/table_shape.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/errors.hpp"
#include "io/reader_rules.hpp"

namespace sf {
namespace {

// A name column: at least this many inspected lines after the first, and at
// least this share of them, start with a name. A header written one field
// short: at least this many lines after it, and this share of them, have one
// field more.
constexpr std::int64_t kMinNamedLines = 2;
constexpr double kNamedLineShare = 0.9;
constexpr double kOneMoreFieldShare = 0.9;
// Another separator: the first line and at least this share of the inspected
// lines hold it inside their one field.
constexpr double kOtherSeparatorShare = 0.5;
// Labels that count up, 0, 1, 2, ... (or from 1), as pandas and R number the
// columns or rows they have no names for: at least this many in the first
// line, or in the first fields of the inspected lines. Expression values do
// not count up by one from 0 or 1 across a whole line or column.
constexpr std::int64_t kMinCountingLabels = 5;
constexpr std::int64_t kMaxLabelDigits = 15;  // a label of more digits is no row or column number

// A number as the parser reads it without a warning: a numeric prefix that
// only blanks and a carriage return follow. `1000_at` and `7SK` are names.
bool is_number(const char* begin, const char* end) { return read_field_number(begin, end).plain; }

// Calls on_field(begin, end, field_number) for the fields of a line, by the
// reader's splitting rule (a trailing separator opens no field), until it
// returns false.
template <class OnField>
void for_each_field(const char* begin, const char* end, char sep, OnField&& on_field) {
  if (begin == end) return;
  for (std::int64_t field = 1;; ++field) {
    const char* stop =
        static_cast<const char*>(std::memchr(begin, sep, static_cast<std::size_t>(end - begin)));
    if (stop == nullptr) stop = end;
    if (!on_field(begin, stop, field)) return;
    if (stop == end || stop + 1 == end) return;
    begin = stop + 1;
  }
}

// Whether `c` splits the text into at least two pieces that hold something
// (runs of blanks count as one split).
bool splits_on(const char* begin, const char* end, char c) {
  int pieces = 0;
  bool in_piece = false;
  for (const char* p = begin; p < end; ++p) {
    const bool boundary = *p == c || (c == ' ' && *p == '\r');
    if (!boundary && !in_piece && !is_blank_char(*p)) ++pieces;
    if (boundary)
      in_piece = false;
    else if (!is_blank_char(*p))
      in_piece = true;
  }
  return pieces >= 2;
}

// The separator other than `sep` that the single field of a line holds
// between values; '\0' when there is none.
char other_separator_in(const char* begin, const char* end, char sep) {
  const char tab_file[] = {',', ';', ' '};
  const char blank_file[] = {'\t', ',', ';'};
  for (const char c : sep == '\t' ? tab_file : blank_file)
    if (std::memchr(begin, c, static_cast<std::size_t>(end - begin)) != nullptr &&
        splits_on(begin, end, c))
      return c;
  return '\0';
}

// The field as a whole number written in plain digits (blanks and a carriage
// return around it aside); -1 when it is not one.
std::int64_t whole_label(const char* begin, const char* end) {
  trim_blanks(begin, end);
  if (begin == end || end - begin > kMaxLabelDigits) return -1;
  std::int64_t value = 0;
  for (const char* p = begin; p < end; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (*p - '0');
  }
  return value;
}

// Whether `label` goes on counting up by one after `next` - 1 (next < 0: the
// count starts, at 0 or 1).
bool counts_on(std::int64_t label, std::int64_t next) {
  return label >= 0 && (next < 0 ? label <= 1 : label == next);
}

// Whether the first fields of the lines with values beside them count up
// from 0 or 1, as a row index does; `from` gets the first of those lines.
bool first_fields_count_up(const std::vector<LineShape>& lines, bool skip_first, const LineShape** from) {
  std::int64_t counted = 0, next = -1;
  for (const LineShape& l : lines) {
    if ((skip_first && &l == &lines.front()) || l.fields < 2) continue;
    if (!counts_on(l.first_label, next)) return false;
    if (next < 0) *from = &l;
    next = l.first_label + 1;
    ++counted;
  }
  return counted >= kMinCountingLabels;
}

std::string where(const std::string& path, std::int64_t line, std::int64_t field) {
  return "expression file '" + path + "', line " + std::to_string(line) + ", field " +
         std::to_string(field);
}

std::string prepare_hint(const std::string& path) {
  return std::string(kPrepareCommand) + " " + path + " OUTDIR";
}

const char* separator_name(char c) {
  switch (c) {
    case ',':
      return "commas";
    case ';':
      return "semicolons";
    case '\t':
      return "tabs";
    default:
      return "blanks";
  }
}

// How to read a file whose one field per line holds the separator `c`.
std::string other_separator_fix(char c, const std::string& path) {
  if (c == '\t') return "run with --sep tab (the default)";
  if (c == ' ') return "run with --sep space";
  return "this program reads tab- or blank-separated numbers: " + prepare_hint(path) +
         " writes them from this table";
}

void check_other_separator(const std::vector<LineShape>& lines, const std::string& path) {
  const LineShape& first = lines.front();
  if (first.fields != 1 || first.other_separator == '\0') return;
  std::int64_t with_fields = 0;
  std::int64_t holding = 0;
  for (const LineShape& l : lines) {
    with_fields += l.fields > 0;
    holding += l.fields > 0 && l.other_separator == first.other_separator;
  }
  if (static_cast<double>(holding) < kOtherSeparatorShare * static_cast<double>(with_fields))
    return;
  throw io_error(where(path, first.line, 1) + ": one field per line, but the lines hold " +
                 separator_name(first.other_separator) +
                 " between their values: " + other_separator_fix(first.other_separator, path));
}

// The forms of a table with names, as the inspected lines show them.
struct NamedForms {
  bool names_in_first_line = false;        // more than half of the first line's fields are names
  bool empty_corner = false;               // first field of line 1 empty, names below it
  bool one_field_short = false;            // line 1 has one field fewer than the lines after it
  bool name_column = false;                // nearly every line starts with a name
  bool header_alone = false;               // a line of names and no line after it
  bool index_labels = false;               // the first line counts up, 0, 1, 2, ...
  bool index_column = false;               // the first fields of the lines count up, 0, 1, 2, ...
  const LineShape* first_named = nullptr;  // the first line that starts with a name
  const LineShape* first_indexed = nullptr;  // the first line of the counting first fields
};

NamedForms find_named_forms(const std::vector<LineShape>& lines) {
  NamedForms f;
  const LineShape& first = lines.front();
  const std::int64_t inspected = std::min(first.fields, kShapeFields);
  std::int64_t later = 0, eligible = 0, named = 0, one_more = 0;
  for (const LineShape& l : lines) {
    if (l.fields == 0) continue;
    if (l.first_field_is_name && f.first_named == nullptr) f.first_named = &l;
    if (&l == &first) continue;
    ++later;
    one_more += l.fields == first.fields + 1;
    if (l.fields < 2) continue;  // a name needs values beside it
    ++eligible;
    named += l.first_field_is_name;
  }
  // In a table too short for a share, every line starting with a name, the
  // first one too, is a name column as well.
  const bool first_eligible = first.fields >= 2;
  const std::int64_t named_all = named + (first_eligible && first.first_field_is_name);
  f.name_column = (named >= kMinNamedLines &&
                   static_cast<double>(named) >= kNamedLineShare * static_cast<double>(eligible)) ||
                  (named_all >= kMinNamedLines && named_all == eligible + first_eligible);
  f.names_in_first_line = 2 * first.names > inspected;
  f.header_alone = f.names_in_first_line && later == 0;
  f.empty_corner = first.first_field_empty && f.name_column;
  f.one_field_short =
      later >= kMinNamedLines &&
      static_cast<double>(one_more) >= kOneMoreFieldShare * static_cast<double>(later);
  f.index_labels = first.counts_up && later > 0;
  f.index_column = !f.name_column && first_fields_count_up(lines, f.index_labels, &f.first_indexed);
  return f;
}

std::string describe(const NamedForms& f) {
  std::string header;
  if (f.names_in_first_line)
    header = "the first line holds names, not numbers";
  else if (f.empty_corner)
    header = "the first line starts with an empty field above the names";
  else if (f.one_field_short)
    header = "the first line has one field fewer than the lines after it";
  else if (f.index_labels)
    header = "the first line counts up by one, as pandas labels the columns of a frame made from an array";
  const std::string column = f.index_column
                                 ? "the first field of every line counts up by one, as a row index does"
                                 : "the first field of nearly every line is a name";
  if (!header.empty() && (f.name_column || f.index_column))
    return "a header line (" + header + ") and a name column (" + column + ")";
  if (!header.empty()) return "a header line (" + header + ")";
  return "a name column (" + column + ")";
}

}  // namespace

LineScan scan_line(const char* begin, const char* end, char sep) {
  // Byte-wide tallies over blocks short enough not to overflow them keep the
  // loop in full-width vector lanes.
  constexpr std::ptrdiff_t kBlock = 255;
  const auto s = static_cast<unsigned char>(sep);
  std::int64_t separators = 0;
  unsigned char letter = 0;
  unsigned char carriage_return = 0;
  for (const char* block = begin; block < end;) {
    const char* const stop = end - block > kBlock ? block + kBlock : end;
    unsigned char count = 0;
    for (const char* p = block; p < stop; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      count = static_cast<unsigned char>(count + (c == s));
      letter = static_cast<unsigned char>(letter | ((c | 0x20u) == 'n'));
      carriage_return = static_cast<unsigned char>(carriage_return | (c == '\r'));
    }
    separators += count;
    block = stop;
  }
  return {separators, letter != 0, carriage_return != 0};
}

void sample_line(TableSample& sample, const char* begin, const char* end, char sep,
                 std::int64_t line) {
  LineShape s;
  s.line = line;
  bool counting = sample.lines.empty();  // only the first line's labels are ever asked for
  std::int64_t next = -1, counted = 0;
  for_each_field(begin, end, sep, [&](const char* b, const char* e, std::int64_t field) {
    s.fields = field;
    if (field > kShapeFields) return true;  // counted, not inspected
    const bool empty = is_blank_text(b, e);
    const bool name = !empty && !is_missing_word(b, e) && !is_number(b, e);
    if (field == 1) {
      s.first_field_empty = empty;
      s.first_field_is_name = name;
      s.first_label = whole_label(b, e);
    }
    if (counting && !(field == 1 && empty)) {  // pandas leaves the corner above its index empty
      const std::int64_t label = field == 1 ? s.first_label : whole_label(b, e);
      counting = counts_on(label, next);
      next = label + 1;
      counted += counting;
    }
    if (name && s.names++ == 0) {
      s.first_name_field = field;
      s.first_name = shown(b, e);
    }
    return true;
  });
  if (s.fields == 1) s.other_separator = other_separator_in(begin, end, sep);
  s.counts_up = counting && counted >= kMinCountingLabels;  // false for every line after the first
  sample.lines.push_back(std::move(s));
}

void check_table_shape(const TableSample& sample, const std::string& path) {
  if (sample.lines.empty() || sample.lines.front().fields == 0) return;
  check_other_separator(sample.lines, path);
  const NamedForms f = find_named_forms(sample.lines);
  const LineShape& line1 = sample.lines.front();
  if (f.header_alone)
    throw io_error(where(path, line1.line, line1.first_name_field) + ": '" + line1.first_name +
                   "' is not a number: the file holds a header line alone (names, not numbers) "
                   "and no gene below it");
  const bool header = f.names_in_first_line || f.empty_corner || f.one_field_short || f.index_labels;
  if (!header && !f.name_column && !f.index_column) return;
  const LineShape& first = sample.lines.front();
  std::string at;
  if (f.names_in_first_line)
    at = where(path, first.line, first.first_name_field) + ": '" + first.first_name +
         "' is not a number";
  else if (f.name_column)
    at = where(path, f.first_named->line, 1) + ": '" + f.first_named->first_name +
         "' is not a number";
  else if (f.index_column)
    at = where(path, f.first_indexed->line, 1) + ": " + std::to_string(f.first_indexed->first_label) +
         " and the first fields below it count up";
  else if (f.index_labels)
    at = "expression file '" + path + "', line 1: its fields count up by one";
  else
    at = "expression file '" + path + "', line 1: " + std::to_string(first.fields) +
         " fields, one fewer than the lines after it";
  throw io_error(at + ": the table has " + describe(f) +
                 ". This program reads a bare numeric matrix (one gene per line, one sample per "
                 "field, no header line, no names): " +
                 prepare_hint(path) +
                 " writes it as OUTDIR/expression.tsv, with the names in OUTDIR/genes.txt and "
                 "OUTDIR/samples.txt");
}

void check_missing_words(const char* begin, const char* end, char sep, std::int64_t line,
                         const std::string& path) {
  for_each_field(begin, end, sep, [&](const char* b, const char* e, std::int64_t field) {
    if (!is_missing_word(b, e)) return true;
    throw io_error(
        where(path, line, field) + ": '" + shown(b, e) +
        "' is a missing value, and every field must hold a number: " + prepare_hint(path) +
        " fills missing values with the gene's mean and writes the matrix this "
        "program reads");
  });
}

}  // namespace sf
