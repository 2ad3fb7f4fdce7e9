#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "io/printable.hpp"

namespace sf {

// What the reader of the expression file accepts, in one place. The reader
// (expression_reader.cpp) applies these rules and the table-shape rules of
// table_shape.hpp; the README's "Input format" lists them for users, and
// tests/cases/matrix_reader holds one case of each, which the scripts' reader
// of the same format runs too.
//
// Text
//  - Plain bytes, or gzip data (first two bytes 1f 8b, one or more members),
//    recognised by content, never by name.
//  - A UTF-8 byte-order mark at the start of the text is skipped.
//  - Refused: text that is itself compressed (gzip inside gzip, bzip2, xz,
//    zstd, zip) and UTF-16 text (its byte-order mark).
// Lines
//  - A line ends at a line feed; a carriage return just before it (Windows)
//    or at the very end of the file is not part of the line. A last line
//    without a line end is still a line.
//  - Refused: a carriage return anywhere else (lines ended by a carriage
//    return alone), and a line of kMaxLineBytes bytes or more.
//  - Blank lines (nothing but blanks) after the last gene are not genes; a
//    blank line between genes is a gene of zeros (a short line).
// Fields
//  - Fields are separated by one tab (--sep tab) or one blank (--sep space);
//    a separator at the end of a line opens no field; two adjacent separators
//    enclose an empty field.
//  - N is the number of fields of the first line; a later line may have fewer
//    (its other values are 0, with a warning) but not more (refused).
//  - A field is read as a C decimal number (strtod): its longest numeric
//    prefix. A field that is not plain (no numeric prefix, which reads as 0,
//    or characters other than blanks after the number) is read all the same,
//    with a warning naming the first such field.
//  - Refused: a field that reads as NaN or an infinity, and a missing-value
//    word (NA, N/A, null, #N/A in any letter case) anywhere in the file.
// Tables
//  - Refused (table_shape.hpp, on the first kShapeLines lines): a header
//    line, a column of names, a header alone, and one field per line holding
//    another separator between values.
// Files
//  - Refused: an empty file or an empty first line, more than 2147483647
//    lines or fields, and a file that changes between the counting and the
//    parsing pass (it is read twice).

// The longest line read: 1 GiB of text, 40 million fields of 25 characters,
// far beyond any expression table, and memory a machine that fits such a
// table has to spare.
constexpr std::size_t kMaxLineBytes = std::size_t{1} << 30;

// Bytes at the start of the text that the start rules look at.
constexpr std::size_t kTextStartBytes = 16;

// The bytes of the text's start (`size` of them, fewer only for a shorter
// text) checked against the text rules: returns the number of bytes to skip
// (a byte-order mark), or throws an input/output RunError naming `shown_path`.
std::size_t check_text_start(const char* text, std::size_t size, const std::string& shown_path);

// A number field as the reader reads it: the value of its longest numeric
// prefix (0 without one) and whether it is plain, that is a numeric prefix
// followed by nothing but blanks and carriage returns. `begin..end` need not
// be NUL-terminated.
struct FieldNumber {
  double value = 0.0;
  bool plain = false;
};
FieldNumber read_field_number(const char* begin, const char* end);

// The same for a NUL-terminated field (*end is a NUL), without a copy.
FieldNumber read_terminated_field(const char* begin, const char* end);

// The blanks around a field and on a blank line: blanks and carriage returns.
inline bool is_blank_char(char c) { return c == ' ' || c == '\r'; }

// begin..end without the blanks around it.
void trim_blanks(const char*& begin, const char*& end);

// Whether begin..end holds nothing but blanks (or nothing at all).
bool is_blank_text(const char* begin, const char* end);

// A field that is a missing-value word (NA, N/A, null, #N/A in any letter case,
// with blanks and a carriage return around it).
bool is_missing_word(const char* begin, const char* end);

// A field's text for a message, cut to a sane length.
std::string shown(const char* begin, const char* end);

}  // namespace sf
