/*
 * Exercises the reading of expression text in two passes over one open file: counting finds G, N
 * and the short lines and refuses unusable values, then parsing fills a matrix of that shape and
 * counts the odd fields. read_text runs both passes on a string; tests that alter the file in
 * between, set a smaller cap or need only the count call the passes themselves. Lines and fields
 * in reports and messages are numbered from one.
 */
#include "io/expression_reader.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/errors.hpp"
#include "support/expect_error.hpp"
#include "support/read_expression.hpp"
#include "support/temp_files.hpp"

namespace sf {
namespace {

using Read = test::ExpressionRead;

// Both passes over `content` written to a file.
Read read_text(const std::string& content, const std::string& sep_word = "tab") {
  // An error in either pass leaves this function as an exception, which the tests of rejected
  // input rely on. sep_word must be "tab" or "space"; other words do not give a usable separator.
  test::TempDir dir;
  const std::string path = dir / "y.txt";
  test::write_file(path, content);
  return test::read_expression(path, separator_for_word(sep_word));
}

// Takes the values row by row, one gene after another, whatever the storage order of Matrix. The
// list must hold at least G * N values, since the iterator is not checked against its end.
Matrix rows(int G, int N, std::initializer_list<double> values) {
  Matrix M(G, N);
  auto it = values.begin();
  for (int i = 0; i < G; ++i)
    for (int j = 0; j < N; ++j) M(i, j) = *it++;
  return M;
}

// The words are matched exactly, including case, and '\0' is the answer for an unknown one. A
// literal separator such as "," is not a word either.
TEST(ExpressionReader, SeparatorWords) {
  EXPECT_EQ(separator_for_word("tab"), '\t');
  EXPECT_EQ(separator_for_word("space"), ' ');
  EXPECT_EQ(separator_for_word("Tab"), '\0');
  EXPECT_EQ(separator_for_word(","), '\0');
  EXPECT_EQ(separator_for_word(""), '\0');
}

TEST(ExpressionReader, FieldAndLineSplitting) {
  struct Case {
    const char* what;
    std::string content;
    std::string sep;
    Matrix want;
    // Fields that are present but not wholly a number, empty ones included. Fields missing from a
    // short line do not count: "1\t2\t3\n4\n" has no odd field but one short line, and its second
    // row is 4, 0, 0.
    std::int64_t odd_fields;
    std::int64_t short_lines;
  } cases[] = {
      {"trailing tab opens no field", "1.5\t2\t3\t\n", "tab", rows(1, 3, {1.5, 2, 3}), 0, 0},
      {"adjacent blanks enclose an empty field", "1  2\n", "space", rows(1, 3, {1, 0, 2}), 1, 0},
      {"leading separator makes an empty first field", "\t5\n6\t7\n", "tab",
       rows(2, 2, {0, 5, 6, 7}), 1, 0},
      {"last line without line end", "1\t2\n3\t4", "tab", rows(2, 2, {1, 2, 3, 4}), 0, 0},
      {"empty line is a gene of zeros", "1\t2\n\n3\t4\n", "tab", rows(3, 2, {1, 2, 0, 0, 3, 4}), 0,
       1},
      {"short line keeps zeros", "1\t2\t3\n4\n", "tab", rows(2, 3, {1, 2, 3, 4, 0, 0}), 0, 1},
      {"windows line ends", "1\t2\r\n3\t4\r\n", "tab", rows(2, 2, {1, 2, 3, 4}), 0, 0},
      {"a single field per line", "7\n8\n", "tab", rows(2, 1, {7, 8}), 0, 0},
      {"empty lines at the end are not genes", "1\t2\n3\t4\n\n\n", "tab", rows(2, 2, {1, 2, 3, 4}),
       0, 0},
      {"blank lines at the end of a windows file", "1\t2\r\n3\t4\r\n\r\n \r\n", "tab",
       rows(2, 2, {1, 2, 3, 4}), 0, 0},
      {"empty lines between genes stay genes", "1\t2\n\n\n3\t4\n\n", "tab",
       rows(4, 2, {1, 2, 0, 0, 0, 0, 3, 4}), 0, 2},
      {"a stray word in the first line and column", "x\t2\t3\n4\t5\t6\n7\t8\t9\n", "tab",
       rows(3, 3, {0, 2, 3, 4, 5, 6, 7, 8, 9}), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Read r = read_text(c.content, c.sep);
    EXPECT_EQ(r.shape.G, c.want.rows());
    EXPECT_EQ(r.shape.N, c.want.cols());
    EXPECT_EQ(r.Y, c.want);
    EXPECT_EQ(r.report.odd_fields, c.odd_fields);
    EXPECT_EQ(r.shape.short_lines, c.short_lines);
  }
}

// A number at the start of a field is kept and the field is odd only if something other than
// blanks follows: "12abc" gives 12 and is odd, "2 " gives 2 and is not. Without such a number the
// value is 0. A subnormal like 1e-320 must survive unchanged and not be taken for a range error.
TEST(ExpressionReader, NumberConversion) {
  struct Case {
    const char* field;
    double want;
    bool odd;
  } cases[] = {
      {"3.5e-2xyz", 0.035, true}, {" 7", 7, false},
      {"+3", 3, false},           {"-2.5e1", -25, false},
      {"0x10", 16, false},        {"1e-320", 1e-320, false},
      {"12abc", 12, true},        {"NA1", 0, true},
      {"2 ", 2, false},           {"-", 0, true},
      {"1,5", 1, true},           {".5", 0.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const Read r = read_text(std::string("1\t") + c.field + "\n");
    ASSERT_EQ(r.shape.N, 2);
    EXPECT_EQ(r.Y(0, 1), c.want);
    EXPECT_EQ(r.report.odd_fields, c.odd ? 1 : 0);
  }
}

// Both "x" and "9y" are counted, but the place stays that of the first; the later one must not
// overwrite it.
TEST(ExpressionReader, FirstOddFieldIsLocated) {
  const Read r = read_text("1\t2\t3\n4\tx\t6\n7\t8\t9y\n");
  EXPECT_EQ(r.report.odd_fields, 2);
  EXPECT_EQ(r.report.first_odd_line, 2);
  EXPECT_EQ(r.report.first_odd_field, 2);
}

// Lines far longer than one read chunk. The parsing pass holds a line of at
// most the longest counted one; with Windows line ends the carriage return
// must still fit beside it.
TEST(ExpressionReader, LongLinesCrossTheReadBuffer) {
  struct Case {
    const char* what;
    int N;
    int modulus;  // field j holds j % modulus
    const char* line_end;
  } cases[] = {
      {"Unix line ends", 200000, 97, "\n"},
      {"Windows line ends, about 1.7 MiB a line", 600000, 89, "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string line;
    for (int j = 0; j < c.N; ++j) line += std::to_string(j % c.modulus) + "\t";
    line.pop_back();
    line += c.line_end;
    const Read r = read_text(line + line + line);
    ASSERT_EQ(r.shape.G, 3);
    ASSERT_EQ(r.shape.N, c.N);
    // The third row is right only if the two before it were consumed to their exact ends.
    // Neighbouring fields differ, so a shift by one field shows up: with modulus 89, field 12345
    // must hold 63.
    for (int j : {0, 1, 12345, c.N - 1}) EXPECT_EQ(r.Y(2, j), j % c.modulus);
    EXPECT_EQ(r.report.odd_fields, 0);
  }
}

TEST(ExpressionReader, LineEndsAtTheEdgeOfAReadChunk) {
  // The first line is one field padded with blanks so that its line end
  // falls just before, on, or just after the end of the first 1 MiB chunk.
  const long chunk = 1L << 20;
  for (long length : {chunk - 2, chunk - 1, chunk, chunk + 1}) {
    SCOPED_TRACE(length);
    // The line is exactly length bytes, so its line end sits at offset length: for chunk - 1 it is
    // the last byte of the first chunk, for chunk the first byte of the second. The padding trails
    // the number and so does not make the field odd.
    const std::string first = "5" + std::string(static_cast<std::size_t>(length - 1), ' ');
    const Read r = read_text(first + "\n6\n7");
    ASSERT_EQ(r.shape.G, 3);
    ASSERT_EQ(r.shape.N, 1);
    EXPECT_EQ(r.Y, rows(3, 1, {5, 6, 7}));
    EXPECT_EQ(r.report.odd_fields, 0);
  }
}

// The first line fixes N, so a longer line is an error while a shorter one is filled with zeros.
// Values that are not finite are refused in any spelling tried here, and the message quotes the
// field as written, without the carriage return.
TEST(ExpressionReader, RejectedInputs) {
  struct Case {
    const char* what;
    std::string content;
    std::string message_part;
  } cases[] = {
      {"more fields than the first line", "1\t2\n3\t4\n5\t6\t7\n",
       "line 3 has 3 fields, more than the 2"},
      {"empty file", "", "no fields in its first line"},
      {"empty first line", "\n1\t2\n", "no fields in its first line"},
      {"nan", "1\tnan\n", "line 1, field 2: 'nan'"},
      {"infinity", "1\t2\n-INF\t3\n", "line 2, field 1: '-INF'"},
      {"overflow to infinity", "1\t1e999\r\n", "line 1, field 2: '1e999'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(
        test::fails_with(ErrorKind::kInputOutput, c.message_part, [&] { read_text(c.content); }));
  }
}

// The file is read twice; whatever changes in between is refused, never read
// as rows of zeros or as the first bytes of another file.
TEST(ExpressionReader, AFileThatChangesBetweenThePassesIsRefused) {
  // Three lines of 4 bytes, 12 in all, the longest holding 3 bytes before its line end. The
  // same-length case keeps the 12 bytes and even the 3 by 2 shape, as a trailing tab opens no
  // field, so comparing sizes alone would miss it. "5678" has fewer fields than N but is longer
  // than any counted line.
  const std::string counted = "1\t2\n3\t4\n5\t6\n";
  struct Case {
    const char* what;
    std::string parsed;
    const char* message_part;
  } cases[] = {
      {"shrinks by a line", "1\t2\n3\t4\n", "changed while it was being read (12 bytes"},
      {"shrinks by a field", "1\t2\n3\t4\n5\n", "changed while it was being read"},
      {"same length, other bytes", "1\t2\n3\t4\n5\t6\t", "changed while it was being read"},
      {"grows by a line", counted + "7\t8\n", "line 4: the file grew while it was being read"},
      {"a longer line", "1\t2\n3\t4\n5678\n", "line 3: the file changed while it was being read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string path = dir / "y.txt";
    test::write_file(path, counted);
    // Opened once and used by both passes, so the rewrite below changes the content behind a
    // handle that has already been counted.
    InputFile f = open_expression_file(path);
    ASSERT_TRUE(f);
    const ExpressionShape shape = count_expression_file(f.get(), '\t', path);
    ASSERT_EQ(shape.G, 3);
    test::write_file(path, c.parsed);  // the same file, truncated and written anew
    Matrix Y = allocate_expression_matrix(shape.G, shape.N);
    EXPECT_TRUE(test::fails_with(ErrorKind::kInputOutput, c.message_part,
                                 [&] { parse_expression_file(f.get(), '\t', path, shape, Y); }));
  }
}

TEST(ExpressionReader, ALineLongerThanTheCapIsRefusedWithItsNumber) {
  // A cap of 64 bytes stands for the real one (1 GiB), which a unit test
  // cannot afford to reach; the counting pass applies either the same way.
  constexpr std::size_t kCap = 64;
  test::TempDir dir;
  const std::string path = dir / "y.txt";
  const std::string at_cap = std::string(kCap - 1, '1') + "\t";  // 64 bytes
  // Line ends are not part of the length: a line of 64 bytes passes with "\n", with "\r\n" and
  // with no line end at all.
  for (const std::string& text : {at_cap + "\n" + at_cap + "\r\n", at_cap + "\n" + at_cap}) {
    test::write_file(path, text);
    InputFile f = open_expression_file(path);
    EXPECT_EQ(count_expression_file(f.get(), '\t', path, kCap).G, 2);
  }
  for (const std::string& text : {at_cap + "\n" + at_cap + "1\n", at_cap + "\n1" + at_cap}) {
    test::write_file(path, text);
    InputFile f = open_expression_file(path);
    EXPECT_TRUE(test::fails_with(ErrorKind::kInputOutput, "line 2 is longer than 64 bytes",
                                 [&] { count_expression_file(f.get(), '\t', path, kCap); }));
  }
}

// The escape byte must appear in the message as the four visible characters \x1b, so that a file
// name cannot control the terminal. The counting pass alone raises this error: a whole field "NA"
// is refused, unlike "NA1", which reads as an odd 0.
TEST(ExpressionReader, MessagesEscapeControlBytesInThePath) {
  test::TempDir dir;
  const std::string path = dir / "y\x1b[2J.txt";
  test::write_file(path, "1\tNA\n");
  InputFile f = open_expression_file(path);
  ASSERT_TRUE(f);
  EXPECT_TRUE(test::fails_with(ErrorKind::kInputOutput, "y\\x1b[2J.txt', line 1, field 2: 'NA'",
                               [&] { count_expression_file(f.get(), '\t', path); }));
}

TEST(ExpressionReader, WarningsNameCountAndFirstPlace) {
  const Read r = read_text("1\t2\t3\n4\tx\n7\t8\t9y\n5\n");
  std::ostringstream err;
  report_read_warnings(err, "y.txt", r.shape, r.report);
  const std::string text = err.str();
  EXPECT_NE(text.find("2 field(s)"), std::string::npos) << text;
  EXPECT_NE(text.find("line 2, field 2"), std::string::npos) << text;
  EXPECT_NE(text.find("2 line(s)"), std::string::npos) << text;
  EXPECT_NE(text.find("the first is line 2\n"), std::string::npos) << text;
  // One line for each kind of warning, however many fields or lines it covers.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

  std::ostringstream quiet;
  // With no odd fields and no short lines nothing may be written, not even an empty line.
  report_read_warnings(quiet, "y.txt", read_text("1\t2\n").shape, ParseReport{});
  EXPECT_EQ(quiet.str(), "");
}

}  // namespace
}  // namespace sf
