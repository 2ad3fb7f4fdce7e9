// Tables that are not a bare numeric matrix are refused by the counting
// pass; numeric matrices with a few stray words are not.

#include "io/table_shape.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "io/expression_reader.hpp"
#include "support/expect_error.hpp"
#include "support/gzip_bytes.hpp"
#include "support/read_expression.hpp"
#include "support/temp_files.hpp"

namespace sf {
namespace {

// The counting pass over `content` written to a file named y.txt.
ExpressionShape count_text(const std::string& content, const std::string& sep_word = "tab") {
  // The directory is removed on return, which is fine because the shape is returned by value and
  // the counting is over by then.
  test::TempDir dir;
  const std::string path = dir / "y.txt";
  test::write_file(path, content);
  return test::count_expression(path, separator_for_word(sep_word));
}

// The refusal message of the counting pass; empty when the table is read.
std::string refusal(const std::string& content, const std::string& sep_word = "tab") {
  try {
    // The shape is dropped; here it matters only whether the pass throws.
    count_text(content, sep_word);
    return "";
  } catch (const RunError& e) {
    // A RunError of another kind fails the test but still yields its message, and an exception of
    // another type passes through to the test framework.
    EXPECT_EQ(e.kind, ErrorKind::kInputOutput);
    return e.what();
  }
}

// `lines` lines of three numbers, each line given `first` as its first field
// when `named` says so. (A first field of 0, 1, 2, ... would be a row index.)
std::string numeric_lines(int lines, const std::string& first = "", int named = 0) {
  // With "g" and 8 of 10 lines, the first fields run g0 to g7 and then 8.25 and 9.25. The .25
  // keeps the numeric ones from looking like an index.
  std::string text;
  for (int i = 0; i < lines; ++i)
    text += (i < named ? first + std::to_string(i) : std::to_string(i) + ".25") + "\t1.5\t-2e-3\n";
  return text;
}

// Several cases sit just inside a limit whose other side is in the next test. Two words among four
// fields still pass as a first line, while two among three make a header. Eight of the ten lines
// below the first may start with a word, nine may not. One comma line of three passes, two do not.
// A change to a threshold should move both cases of its pair.
TEST(TableShape, NumericMatricesAreRead) {
  struct Case {
    const char* what;
    std::string content;
    std::string sep;
  } cases[] = {
      {"plain numbers in many forms", "1\t-2.5e1\t.5\n0x1A\t 7\t+3\n", "tab"},
      {"a word in the first line", "x\t1\t2\t3\n4\t5\t6\t7\n8\t9\t1\t2\n", "tab"},
      {"half of the first line words", "x\ty\t1\t2\n4\t5\t6\t7\n8\t9\t1\t2\n", "tab"},
      {"a few words in the first column", numeric_lines(30, "g", 3), "tab"},
      {"eight of ten lines start with a word", numeric_lines(1) + numeric_lines(10, "g", 8), "tab"},
      {"one name below a numeric first line", "1\t2\nTP53\t5\n", "tab"},
      {"an empty first field", "\t5\t6\n1\t2\t3\n4\t5\t6\n", "tab"},
      {"words with n that are not missing values", "1\tnone\t2\t3\n2\t3\tNA1\t4\n5\tn\t6\t7\n",
       "tab"},
      {"one field per line with trailing blanks", "5   \n6 \r\n7\n", "tab"},
      {"a comma in one line of three", "1\n2,5\n3\n", "tab"},
      {"blank-separated with --sep space", "1 2 3\n4 5 6\n", "space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty string means the table was read; otherwise the comparison prints the refusal.
    EXPECT_EQ(refusal(c.content, c.sep), "");
  }
}

// Words are not the only sign of a header. In the case with numeric gene ids, lines of 2, 3 and 3
// fields hold no word at all, and the short first line alone gives it away; the message then names
// a line but no field. An empty corner field counts as a header only with names below it, since
// the same empty field above numbers is read in the test before.
TEST(TableShape, TablesWithNamesOrAnotherSeparatorAreRefused) {
  struct Case {
    const char* what;
    std::string content;
    std::string sep;
    // Each part must occur somewhere in the message; their order is not checked.
    std::vector<std::string> message_parts;
  } cases[] = {
      {"header of names",
       "s1\ts2\ts3\n1\t2\t3\n4\t5\t6\n",
       "tab",
       {"line 1, field 1: 's1' is not a number", "a header line (the first line holds names"}},
      {"header two thirds names",
       "1\ts2\ts3\n1\t2\t3\n",
       "tab",
       {"line 1, field 2: 's2'", "a header line"}},
      {"name column of symbols",
       "TP53\t1\t2\nBRCA1\t3\t4\nMYC\t5\t6\n",
       "tab",
       {"line 1, field 1: 'TP53' is not a number", "a name column"}},
      {"probe ids with leading digits",
       "1000_at\t1\t2\n1001_at\t3\t4\n7SK\t5\t6\n",
       "tab",
       {"line 1, field 1: '1000_at'", "a name column"}},
      {"nine of ten lines start with a word",
       numeric_lines(1) + numeric_lines(10, "g", 9),
       "tab",
       {"line 2, field 1: 'g0'", "a name column"}},
      {"header and name column",
       "gene\ts1\ts2\nTP53\t1\t2\nBRCA1\t3\t4\n",
       "tab",
       {"line 1, field 1: 'gene'", "a header line", "and a name column"}},
      {"empty corner above numeric sample names",
       "\t01005\t2\nTP53\t1\t2\nBRCA1\t3\t4\n",
       "tab",
       {"line 2, field 1: 'TP53'", "empty field above the names", "and a name column"}},
      {"R's write.table: header one field short",
       "s1\ts2\nTP53\t1\t2\nBRCA1\t3\t4\n",
       "tab",
       {"line 1, field 1: 's1'", "a header line", "a name column"}},
      {"one field short, numeric names",
       "01005\t2\nTP53\t1\t2\nBRCA1\t3\t4\n",
       "tab",
       {"line 2, field 1: 'TP53'", "one field fewer than the lines after it", "a name column"}},
      {"one field short, numeric gene ids",
       "1\t2\n7157\t1\t2\n672\t3\t4\n",
       "tab",
       {"line 1: 2 fields, one fewer than the lines after it", "a header line"}},
      {"two lines that start with a name",
       "TP53\t1\t2\nMYC\t3\t4\n",
       "tab",
       {"line 1, field 1: 'TP53' is not a number", "a name column"}},
      {"a word above one column of numbers",
       "expression\n1\n2\n",
       "tab",
       {"line 1, field 1: 'expression'", "a header line"}},
      {"quoted names",
       "\"s1\"\t\"s2\"\n\"g1\"\t1\t2\n\"g2\"\t3\t4\n",
       "tab",
       {"line 1, field 1: '\"s1\"'", "a header line"}},
      {"blank-separated names with --sep space",
       "gene s1 s2\nTP53 1 2\nMYC 3 4\n",
       "space",
       {"line 1, field 1: 'gene'"}},
      {"comma-separated",
       "1,2,3\n4,5,6\n",
       "tab",
       {"line 1, field 1: one field per line", "commas"}},
      {"comma-separated with names", "gene,s1\nTP53,1\nMYC,2\n", "tab", {"commas"}},
      {"semicolons", "1;2\n3;4\n", "tab", {"semicolons"}},
      {"commas in two lines of three", "1,5\n2,5\n3\n", "tab", {"commas"}},
      {"tabs with --sep space", "1\t2\n3\t4\n", "space", {"tabs", "run with --sep tab"}},
      {"blanks with --sep tab", "1 2 3\n4 5 6\n", "tab", {"blanks", "run with --sep space"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string message = refusal(c.content, c.sep);
    // An accepted table ends the whole test here, so the cases after it are not run.
    ASSERT_NE(message, "") << "accepted";
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_NE(message.find("expression file '"), std::string::npos) << message;
    for (const std::string& part : c.message_parts)
      EXPECT_NE(message.find(part), std::string::npos) << part << "\n" << message;
    // Two kinds of advice exist. Tabs and blanks mistaken for each other are cured by the other
    // --sep word, so those messages need no more. Every other refusal, commas and semicolons
    // included, must name the sparsefactor-prepare command.
    const bool separator_word_fix = message.find("run with --sep") != std::string::npos;
    if (!separator_word_fix) {
      EXPECT_NE(message.find("sparsefactor-prepare "), std::string::npos) << message;
    }
  }
}

TEST(TableShape, AHeaderLineAloneIsRefused) {
  // The three texts are a plain header, one followed by empty lines, which must not count as data,
  // and a single word without a line break at the end.
  for (const std::string text : {"gene\ts1\ts2\n", "gene\ts1\ts2\n\n\n", "expression"}) {
    SCOPED_TRACE(text);
    // The expected field is the text up to the first tab or line break. "expression" has neither,
    // so the search gives npos and the whole text is taken.
    EXPECT_NE(refusal(text).find("field 1: '" + text.substr(0, text.find_first_of("\t\n")) +
                                 "' is not a number: the file holds a header line alone"),
              std::string::npos)
        << refusal(text);
  }
}

TEST(TableShape, MissingValueWordsAreRefusedOnEveryLine) {
  struct Case {
    const char* what;
    std::string content;
    const char* where;
  } cases[] = {
      {"NA", "1\tNA\n", "line 1, field 2: 'NA'"},
      {"n/a", "1\t2\n3\tn/a\n", "line 2, field 2: 'n/a'"},
      {"NULL with blanks and a carriage return", "1\t2\r\n NULL \t4\r\n", "line 2, field 1"},
      {"Na in a space-separated file", "1 Na\n", "line 1, field 2"},
      {"after the inspected lines", numeric_lines(150) + "1\t2\tna\n", "line 151, field 3: 'na'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The separator is picked from the case's description: the one that contains "space" is read
    // with blanks, the others with tabs. Rewording a description can therefore change what is
    // tested.
    const std::string sep =
        std::string(c.what).find("space") != std::string::npos ? "space" : "tab";
    const std::string message = refusal(c.content, sep);
    EXPECT_NE(message.find(c.where), std::string::npos) << message;
    EXPECT_NE(message.find("is a missing value"), std::string::npos) << message;
    EXPECT_NE(message.find("sparsefactor-prepare "), std::string::npos) << message;
  }
}

TEST(TableShape, TheShapeIsJudgedBeforeALineWithTooManyFields) {
  // Without the header rule this would be "line 2 has 3 fields".
  EXPECT_NE(refusal("s1\ts2\ng1\t1\t2\ng2\t3\t4\n").find("a header line"), std::string::npos);
  // Past the inspected lines a longer line is what it was.
  const std::string message = refusal(numeric_lines(120) + "1\t2\t3\t4\n");
  EXPECT_NE(message.find("line 121 has 4 fields, more than the 3"), std::string::npos) << message;
}

TEST(TableShape, GzipInputGetsTheSameChecks) {
  test::TempDir dir;
  const std::string path = dir / "y.tsv.gz";
  test::write_file(path, test::gzip_bytes("gene\ts1\nTP53\t1\nMYC\t2\n"));
  // The file is opened and counted by hand here, without the text helper, so that one open stream
  // can be counted twice.
  InputFile f = open_expression_file(path);
  ASSERT_TRUE(f);
  EXPECT_TRUE(test::fails_with(ErrorKind::kInputOutput, "line 1, field 1: 'gene'",
                               [&] { count_expression_file(f.get(), '\t', path); }));
  std::rewind(f.get());
  // The suggested command holds the path as given, with its .gz ending, so it can be run on the
  // user's own file.
  EXPECT_TRUE(test::fails_with(ErrorKind::kInputOutput, "sparsefactor-prepare " + path + " OUTDIR",
                               [&] { count_expression_file(f.get(), '\t', path); }));
}

// The scan counts separators, not fields: three tabs stand between four fields. The letters e, x
// and F occur in valid numbers and must not raise the flag.
TEST(TableShape, LineScanCountsSeparatorsAndSpotsTheLetterN) {
  const std::string numbers = "1.5\t-2e-3\t0x1F\t7";
  const LineScan plain = scan_line(numbers.data(), numbers.data() + numbers.size(), '\t');
  EXPECT_EQ(plain.separators, 3);
  EXPECT_FALSE(plain.may_hold_word);
  // The texts have the n in upper and lower case, at the start of the line and in a later field.
  // The flag says no more than "may"; the exact spelling is tested by is_missing_word below.
  for (const std::string text : {"1\tNA", "n/a 2", "null"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(scan_line(text.data(), text.data() + text.size(), '\t').may_hold_word);
  }
}

// Case does not matter, and blanks or a carriage return around the word are ignored, as " NA\r"
// shows; a leading # is accepted in #N/A.
TEST(TableShape, MissingWords) {
  for (const std::string word : {"NA", "na", "N/A", "n/a", "null", "NULL", "Null", " NA\r", "#N/A", "#n/a"})
    EXPECT_TRUE(is_missing_word(word.data(), word.data() + word.size())) << word;
  // The whole field must match: "nul" is too short, "NA1" and "N/A/" are too long. "nan" is a
  // spelling of a floating-point value, not one of these words, and an empty field is not one
  // either.
  for (const std::string word : {"", "N", "NAN", "nan", "NA1", "none", "nul", "N/A/"})
    EXPECT_FALSE(is_missing_word(word.data(), word.data() + word.size())) << word;
}

}  // namespace
}  // namespace sf
