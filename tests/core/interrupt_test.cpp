#include "core/interrupt.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>

namespace sf {
namespace {

// The handlers keep a signal ignored at start (a background job ignores
// SIGINT); the tests want the dispositions of a terminal.
void reset_inherited_dispositions() {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
}

// Without the handlers installed, as in this test process, a request only
// marks the signal: no deadline is started.
TEST(Interrupt, RequestMarksTheSignalAndTheStageLineIsCopied) {
  std::string tail = " during iteration 3, which was left unfinished\n";
  enter_stop_stage(tail, true);
  tail.assign(tail.size(), 'x');  // the stage keeps its own copy
  EXPECT_EQ(stop_stage_line(), " during iteration 3, which was left unfinished\n");
  EXPECT_EQ(pending_interrupt(), 0);
  request_interrupt(SIGTERM);
  EXPECT_EQ(pending_interrupt(), SIGTERM);
  enter_stop_stage(" while writing\n", false);
  EXPECT_EQ(stop_stage_line(), " while writing\n");
  request_interrupt(0);
  EXPECT_EQ(pending_interrupt(), 0);
}

// Runs `body` in a child process, with the handlers installed over the
// dispositions of a terminal, and expects the child to end with the status
// of `signal_number` and the one line of the interrupt with `tail`.
void expect_ended_by(int signal_number, const std::string& tail, void (*body)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        reset_inherited_dispositions();
        install_interrupt_handlers();
        body();
      },
      ::testing::ExitedWithCode(128 + signal_number),
      "^sparsefactor: interrupted by signal " + std::to_string(signal_number) + tail + "\n$");
}

// A stage that never ends: only the deadline can end the process.
[[noreturn]] void spin_forever() {
  std::atomic<long> spin{0};
  for (;;) spin.fetch_add(1);
}

// A stage that never ends (one system too large to stop inside, a blocked
// read) does not hold the signal up: after the deadline the process writes
// the stage's line and ends with the signal's status.
TEST(InterruptDeathTest, StageWithADeadlineEndsOnItsOwnAfterTheSignal) {
  expect_ended_by(SIGTERM, " during iteration 7, which was left unfinished", [] {
    enter_stop_stage(" during iteration 7, which was left unfinished\n", true);
    std::raise(SIGTERM);
    spin_forever();
  });
}

// The deadline starts when the program enters a stage with one while a
// signal is pending (it came during a write).
TEST(InterruptDeathTest, PendingSignalStartsTheDeadlineOfTheNextStage) {
  expect_ended_by(SIGHUP, " in the next stage", [] {
    enter_stop_stage(" while writing\n", false);
    std::raise(SIGHUP);
    if (pending_interrupt() != SIGHUP) ::_exit(90);
    enter_stop_stage(" in the next stage\n", true);
    spin_forever();
  });
}

// Without a deadline (a result set being written) the first signal only
// marks the interrupt; the second ends the process at once with its line.
TEST(InterruptDeathTest, SecondSignalEndsAStageWithoutADeadline) {
  expect_ended_by(SIGINT, " while the result set _4 was being written", [] {
    enter_stop_stage(" while the result set _4 was being written\n", false);
    std::raise(SIGINT);
    if (pending_interrupt() != SIGINT) ::_exit(90);
    std::raise(SIGINT);
    ::_exit(91);  // not reached
  });
}

}  // namespace
}  // namespace sf
