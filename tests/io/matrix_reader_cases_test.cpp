// The shared table of reader cases (tests/cases/matrix_reader/cases.tsv):
// every row's bytes go through the program's reader, which must give the
// row's verdict, shape and message. The Python reader of the same format runs
// the same table, so the two readers cannot drift apart unseen.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "io/expression_reader.hpp"
#include "support/read_expression.hpp"
#include "support/temp_files.hpp"

namespace sf {
namespace {

const std::string kCaseDir = std::string(SPARSEFACTOR_SOURCE_DIR) + "/tests/cases/matrix_reader";

struct ReaderCase {
  std::string name, sep, verdict, genes, samples, message;
};

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(
        line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

std::vector<ReaderCase> load_cases() {
  std::ifstream in(kCaseDir + "/cases.tsv");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "name\tsep\tverdict\tgenes\tsamples\tmessage");
  std::vector<ReaderCase> cases;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = split_tabs(line);
    EXPECT_EQ(f.size(), 6u) << line;
    if (f.size() != 6) continue;
    cases.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
  }
  return cases;
}

struct Outcome {
  std::string verdict;  // ok, warn or refuse
  int G = 0, N = 0;
  std::string message;  // the error, or the warning lines
};

// The reader's whole path, as the start-up runs it.
Outcome read_case(const std::string& path, char sep) {
  Outcome o;
  try {
    const test::ExpressionRead r = test::read_expression(path, sep);
    std::ostringstream err;
    report_read_warnings(err, path, r.shape, r.report);
    o.G = r.shape.G;
    o.N = r.shape.N;
    o.message = err.str();
    o.verdict = o.message.empty() ? "ok" : "warn";
  } catch (const RunError& e) {
    EXPECT_EQ(e.kind, ErrorKind::kInputOutput);
    o.verdict = "refuse";
    o.message = e.what();
  }
  return o;
}

bool holds_control_byte(const std::string& text) {
  for (const char c : text)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) return true;
  return false;
}

TEST(MatrixReaderCases, EveryRowGivesItsVerdictShapeAndMessage) {
  const std::vector<ReaderCase> cases = load_cases();
  ASSERT_GE(cases.size(), 40u);
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.sep == "tab" || c.sep == "space") << c.sep;
    ASSERT_TRUE(c.verdict == "ok" || c.verdict == "warn" || c.verdict == "refuse") << c.verdict;
    // ok rows have no message; warn and refuse rows name the phrase to find.
    EXPECT_EQ(c.message.empty(), c.verdict == "ok");
    EXPECT_EQ(c.genes.empty(), c.verdict == "refuse");
    const Outcome o = read_case(kCaseDir + "/" + c.name + ".in", separator_for_word(c.sep));
    EXPECT_EQ(o.verdict, c.verdict) << o.message;
    if (c.verdict != "refuse" && o.verdict != "refuse") {
      EXPECT_EQ(std::to_string(o.G), c.genes);
      EXPECT_EQ(std::to_string(o.N), c.samples);
    }
    EXPECT_NE(o.message.find(c.message), std::string::npos) << "'" << c.message << "' not in:\n"
                                                            << o.message;
    if (o.verdict == "refuse") {
      EXPECT_EQ(o.message.find('\n'), std::string::npos) << o.message;
    }
    EXPECT_FALSE(holds_control_byte(o.message)) << o.message;
  }
}

TEST(MatrixReaderCases, EveryInputFileHasItsRow) {
  const std::vector<ReaderCase> cases = load_cases();
  std::vector<std::string> named;
  for (const ReaderCase& c : cases) named.push_back(c.name + ".in");
  std::sort(named.begin(), named.end());
  EXPECT_TRUE(std::adjacent_find(named.begin(), named.end()) == named.end()) << "a name twice";
  std::vector<std::string> present;
  for (const std::string& file : test::list_dir(kCaseDir))
    if (file.size() > 3 && file.compare(file.size() - 3, 3, ".in") == 0) present.push_back(file);
  EXPECT_EQ(present, named);
}

}  // namespace
}  // namespace sf
