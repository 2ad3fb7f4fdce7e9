// The progress line: shown on standard error when that is a terminal, never
// when it is a pipe or file, and standard output is the same either way.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "support/run_binary.hpp"
#include "support/temp_files.hpp"

namespace sf {
namespace {

using test::TempDir;

const std::string kExample = std::string(SPARSEFACTOR_SOURCE_DIR) + "/examples/expression.tsv";

test::RunResult fit_example(const TempDir& work, bool terminal) {
  test::StartOptions options;
  options.stderr_terminal = terminal;
  return test::run_binary(SPARSEFACTOR_BINARY, {"--y", kExample, "--out", work.path, "--nf", "6"},
                          work.path, options);
}

// Lines of standard output that are not the progress report.
std::string non_report_lines(const std::string& out) {
  static const std::regex report(
      "Iteration\\.+ \\d+|Number of components\\.+ \\d+|Number of genes in each loading |"
      "Number of samples in each factor |[0-9 \t]*");
  std::istringstream lines(out);
  std::string line, other;
  while (std::getline(lines, line))
    if (!std::regex_match(line, report)) other += line + '\n';
  return other;
}

TEST(ProgressLine, OnATerminalOnlyAndStandardOutputUnchanged) {
  if (!test::pseudo_terminal_available())
    GTEST_SKIP() << "no pseudo-terminal can be opened here (no /dev/pts?)";
  TempDir on_terminal, on_pipe;
  const auto shown = fit_example(on_terminal, true);
  const auto plain = fit_example(on_pipe, false);
  ASSERT_EQ(shown.status, 0) << shown.err;
  ASSERT_EQ(plain.status, 0) << plain.err;

  EXPECT_EQ(shown.out.find('\r'), std::string::npos);
  EXPECT_EQ(non_report_lines(shown.out), "");
  EXPECT_EQ(non_report_lines(plain.out), "");
  EXPECT_NE(shown.out.find("Iteration"), std::string::npos);
  EXPECT_EQ(plain.err.find("iteration"), std::string::npos) << plain.err;

  // Rewritten in place, with every part of the line, and ended at the end
  // (the terminal turns the line end into "\r\n").
  EXPECT_TRUE(std::regex_search(
      shown.err, std::regex("\\riteration \\d+, K = \\d+, [0-9.e+-]+ s per iteration on \\d+ "
                            "threads?, \\d+:\\d\\d so far")))
      << shown.err;
  ASSERT_GE(shown.err.size(), 2u);
  EXPECT_EQ(shown.err.substr(shown.err.size() - 2), "\r\n");
}

}  // namespace
}  // namespace sf
