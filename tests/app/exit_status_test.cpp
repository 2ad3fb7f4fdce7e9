/*
 * Fixes the exit statuses that a calling script sees, for errors and for the ways a fit can end.
 */
#include "app/exit_status.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace sf {
namespace {

TEST(ExitStatus, OfEachErrorKind) {
  EXPECT_EQ(exit_status(ErrorKind::kUsage), 2);
  EXPECT_EQ(exit_status(ErrorKind::kInputOutput), 1);
}

TEST(ExitStatus, OfEachDriverOutcome) {
  struct Case {
    InferenceOutcome outcome;
    // An interrupt gives 128 plus the signal number: SIGINT is 2, SIGTERM 15. Stopping at the
    // iteration cap counts as success.
    int status;
  } cases[] = {
      {{RunEnd::kConverged}, 0},
      {{RunEnd::kIterationCap}, 0},
      {{RunEnd::kWriteFailed}, 1},
      {{RunEnd::kNonFinite}, 3},
      {{RunEnd::kInterrupted, SIGINT}, 130},
      {{RunEnd::kInterrupted, SIGTERM}, 143},
  };
  for (const Case& c : cases)
    EXPECT_EQ(exit_status(c.outcome), c.status) << static_cast<int>(c.outcome.end);
}

}  // namespace
}  // namespace sf
