#include "core/interrupt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

namespace sf {
namespace {

TEST(Interrupt, SignalAbandonsTheIterationOnlyWhileAllowed) {
  request_interrupt(SIGTERM);
  EXPECT_FALSE(iteration_abandoned()) << "a signal between iterations lets the run save";
  request_interrupt(0);

  allow_abandoning_iteration(" in a test\n");
  EXPECT_FALSE(iteration_abandoned());
  request_interrupt(SIGINT);
  EXPECT_TRUE(iteration_abandoned());
  EXPECT_EQ(pending_interrupt(), SIGINT);
  stop_abandoning_iteration();  // also cancels the grace timer
  request_interrupt(0);
  EXPECT_FALSE(iteration_abandoned());
  EXPECT_EQ(pending_interrupt(), 0);
}

// A loop that never looks at the flag (one system too large to stop inside)
// does not hold the signal up: after the grace time the process prints the
// driver's line itself and ends with the signal's status.
TEST(InterruptDeathTest, AbandonedIterationThatDoesNotStopEndsAfterTheGraceTime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_interrupt_handlers();
        allow_abandoning_iteration(" during iteration 7, which was left unfinished\n");
        std::raise(SIGTERM);
        std::atomic<long> spin{0};
        for (;;) spin.fetch_add(1);
      },
      ::testing::ExitedWithCode(128 + SIGTERM),
      "^sparsefactor: interrupted by signal 15 during iteration 7, which was left unfinished\n$");
}

}  // namespace
}  // namespace sf
