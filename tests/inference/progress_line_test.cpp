/*
 * Checks the wording of the progress text and the moments at which the line reaches the stream.
 * The ProgressLine tests pass clock times by hand and make their final checks after an inner scope
 * has closed, because the destructor may still draw a pending state and end the line. A redraw
 * starts with a carriage return, so it overwrites the text before it.
 */
#include "inference/progress_line.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace sf {
namespace {

TEST(ProgressText, NamesIterationComponentsPaceThreadsAndTime) {
  // 72.4 s is shown as 1:12; in the second case 3725 s = 3600 + 2 * 60 + 5 adds the hours field,
  // 1:02:05.
  EXPECT_EQ(progress_text(120, 48, 0.1054, 6, 72.4),
            "iteration 120, K = 48, 0.105 s per iteration on 6 threads, 1:12 so far");
  EXPECT_EQ(progress_text(0, 50, 2.5, 1, 3725.0),
            "iteration 0, K = 50, 2.5 s per iteration on 1 thread, 1:02:05 so far");
}

TEST(ProgressLine, WritesNothingWhenNotATerminal) {
  std::ostringstream err;
  {
    ProgressLine p(err, false, 0.0);
    show_progress(p, 0, 5, 0.01, 2, 1.0);
    err << "a message\n";
  }
  EXPECT_EQ(err.str(), "a message\n");
}

TEST(ProgressLine, RewritesOneLineAndEndsItBeforeAMessageAndAtTheEnd) {
  std::ostringstream err;
  {
    ProgressLine p(err, true, 100.0);
    show_progress(p, 0, 12, 0.5, 4, 100.5);
    // Searching backwards from position 0 can match only there, so this tests that the output
    // starts with the return.
    EXPECT_EQ(err.str().rfind('\r', 0), 0u);
    const std::string first = err.str();
    show_progress(p, 1, 12, 0.5, 4, 100.6);  // within the redraw interval: not drawn yet
    EXPECT_EQ(err.str(), first);
    show_progress(p, 2, 12, 0.5, 4, 100.69);
    EXPECT_EQ(err.str(), first);
    err << "sparsefactor: warning: something\n";
    show_progress(p, 3, 11, 0.25, 3, 100.75);  // a message ended the line: drawn at once
  }
  const std::string text = err.str();
  // The line, then the message on a line of its own, then the line again,
  // ended at the end.
  const auto message = text.find("\nsparsefactor: warning: something\n");
  ASSERT_NE(message, std::string::npos) << text;
  EXPECT_NE(text.find("iteration 0, K = 12, 0.5 s per iteration on 4 threads, 0:00 so far"),
            std::string::npos)
      << text;
  EXPECT_LT(text.find("iteration 0, K = 12"), message);
  EXPECT_GT(text.find("\riteration 3, K = 11"), message);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("iteration 1,"), std::string::npos);
  EXPECT_EQ(text.find("iteration 2,"), std::string::npos);
}

TEST(ProgressLine, DrawsTheNewestStateBeforeEndingAndBlanksALongerLine) {
  std::ostringstream err;
  {
    ProgressLine p(err, true, 0.0);
    show_progress(p, 1000, 50, 12.5, 15, 3725.0);
    show_progress(p, 1001, 9, 0.5, 2, 3725.1);  // drawn only at the end, over the longer one
  }
  const std::string text = err.str();
  const auto last = text.rfind('\r');
  ASSERT_NE(last, std::string::npos);
  const std::string shown = text.substr(last + 1);
  EXPECT_EQ(shown.rfind("iteration 1001, K = 9, 0.5 s per iteration on 2 threads, 1:02:05 so far",
                        0),
            0u)
      << shown;
  // The first return is at index 0, so the index of the second less 1 is the length of the first
  // text. The new text is three characters shorter (50 to 9, 12.5 to 0.5, 15 to 2), which leaves
  // three blanks before the newline.
  const std::size_t first_length = text.find('\r', 1) - 1;
  EXPECT_EQ(shown.size(), first_length + 1) << "blanks cover the longer line, then its end";
}

}  // namespace
}  // namespace sf
