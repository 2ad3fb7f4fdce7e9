#include "inference/progress_line.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace sf {
namespace {

TEST(ProgressText, NamesIterationComponentsPaceThreadsAndTime) {
  EXPECT_EQ(progress_text(120, 48, 0.1054, 6, 72.4),
            "iteration 120, K = 48, 0.105 s per iteration on 6 threads, 1:12 so far");
  EXPECT_EQ(progress_text(0, 50, 2.5, 1, 3725.0),
            "iteration 0, K = 50, 2.5 s per iteration on 1 thread, 1:02:05 so far");
}

TEST(ProgressLine, WritesNothingWhenNotATerminal) {
  std::ostringstream err;
  {
    ProgressLine p(err, false);
    show_progress(p, 0, 5, 0.01, 2);
    err << "a message\n";
  }
  EXPECT_EQ(err.str(), "a message\n");
}

TEST(ProgressLine, RewritesOneLineAndEndsItBeforeAMessageAndAtTheEnd) {
  std::ostringstream err;
  {
    ProgressLine p(err, true);
    show_progress(p, 0, 12, 0.5, 4);
    EXPECT_EQ(err.str().rfind('\r', 0), 0u);
    const std::string first = err.str();
    show_progress(p, 1, 12, 0.5, 4);  // within the redraw interval: not drawn yet
    EXPECT_EQ(err.str(), first);
    err << "sparsefactor: warning: something\n";
    show_progress(p, 2, 11, 0.25, 3);
  }
  const std::string text = err.str();
  // The line, then the message on a line of its own, then the line again,
  // ended at the end.
  const auto message = text.find("\nsparsefactor: warning: something\n");
  ASSERT_NE(message, std::string::npos) << text;
  EXPECT_NE(text.find("iteration 0, K = 12"), std::string::npos);
  EXPECT_LT(text.find("iteration 0, K = 12"), message);
  EXPECT_GT(text.find("\riteration 2, K = 11"), message);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("iteration 1,"), std::string::npos);
}

TEST(ProgressLine, DrawsTheNewestStateBeforeEndingAndBlanksALongerLine) {
  std::ostringstream err;
  {
    ProgressLine p(err, true);
    show_progress(p, 1000, 50, 12.5, 15);
    show_progress(p, 1001, 9, 0.5, 2);  // drawn only at the end, over the longer one
  }
  const std::string text = err.str();
  const auto last = text.rfind('\r');
  ASSERT_NE(last, std::string::npos);
  const std::string shown = text.substr(last + 1);
  EXPECT_EQ(shown.rfind("iteration 1001, K = 9", 0), 0u) << shown;
  const std::size_t first_length = text.find('\r', 1) - 1;
  EXPECT_EQ(shown.size(), first_length + 1) << "blanks cover the longer line, then its end";
}

TEST(ProgressLine, OnlyTheProcessStandardErrorCanBeATerminal) {
  std::ostringstream err;
  EXPECT_FALSE(is_terminal_stderr(err));
}

}  // namespace
}  // namespace sf
