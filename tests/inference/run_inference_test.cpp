#include "inference/run_inference.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <sstream>
#include <streambuf>

#include "core/constants.hpp"
#include "core/interrupt.hpp"
#include "support/make_state.hpp"
#include "support/temp_files.hpp"

namespace sf {
namespace {

// A tiny starting state (3 genes, 2 samples) with nonzero loadings and
// factors, so that the result files hold more than zeros.
ModelState tiny_state(int K) {
  ModelState s = test::make_state(3, 2, K);
  s.LAM.setConstant(0.5);
  s.EX.setConstant(0.25);
  return s;
}

// Stands in for the update steps: records the counts `count(it)` in row it of
// both traces, as pruning would.
IterationSteps counting_steps(std::function<double(int)> count, int* calls) {
  return [count, calls](ModelState& s, int it) {
    ++*calls;
    for (int k = 0; k < s.K; ++k) {
      s.GENES_IN_LOADING_TRACE(trace_row(it), k) = count(it);
      s.SAMPLES_IN_FACTOR_TRACE(trace_row(it), k) = count(it);
    }
  };
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override { report.precision(10); }
  test::TempDir dir;
  std::ostringstream report, err;
};

TEST_F(DriverTest, ConstantCountsStopAtIteration200WithSnapshotAndEqualFinalSet) {
  ModelState s = tiny_state(2);
  int calls = 0;
  const InferenceOutcome outcome =
      run_inference(s, dir.path, report, err, counting_steps([](int) { return 5.0; }, &calls));
  EXPECT_EQ(outcome.end, RunEnd::kConverged);
  EXPECT_EQ(calls, 201);
  for (const char* name : {"LAM", "Z", "EX", "EXX", "O", "PSI"}) {
    ASSERT_TRUE(test::exists(dir / name)) << name;
    ASSERT_TRUE(test::exists(dir / (std::string(name) + "_200"))) << name;
    EXPECT_EQ(test::read_file(dir / name), test::read_file(dir / (std::string(name) + "_200")))
        << name;
  }
  EXPECT_FALSE(test::exists(dir / "LAM_400"));
  // Reports in iterations 0, 10, ..., 200.
  const std::string text = report.str();
  EXPECT_NE(text.find(" 200\n"), std::string::npos);
  EXPECT_EQ(text.find(" 210\n"), std::string::npos);
  EXPECT_TRUE(err.str().empty()) << err.str();
}

TEST_F(DriverTest, ReportTextOfOneIteration) {
  ModelState s = tiny_state(3);
  s.GENES_IN_LOADING << 12, 7, 130;
  s.SAMPLES_IN_FACTOR << 2, 1, 1;
  int calls = 0;
  IterationSteps one = [&](ModelState& st, int it) {
    ++calls;
    // Let the counts fall so the run never stops early; only report 0 is read.
    for (int k = 0; k < st.K; ++k) st.GENES_IN_LOADING_TRACE(trace_row(it), k) = 100000 - it;
  };
  run_inference(s, dir.path, report, err, one);
  const std::string expected =
      "Iteration............................................................... 0\n"
      "Number of components................................................. 3\n"
      "Number of genes in each loading \n"
      " 12   7 130\n"
      "Number of samples in each factor \n"
      "2 1 1\n";
  EXPECT_EQ(report.str().substr(0, expected.size()), expected);
}

TEST_F(DriverTest, FallingCountsRunToTheCapWithoutFinalSet) {
  ModelState s = tiny_state(1);
  int calls = 0;
  const InferenceOutcome outcome = run_inference(
      s, dir.path, report, err, counting_steps([](int it) { return 20000.0 - it; }, &calls));
  EXPECT_EQ(outcome.end, RunEnd::kIterationCap);
  EXPECT_EQ(calls, kMaxIterations);
  EXPECT_TRUE(test::exists(dir / "LAM_10000"));
  EXPECT_FALSE(test::exists(dir / "LAM"));
  EXPECT_NE(report.str().find(" 10000\n"), std::string::npos);
  EXPECT_NE(err.str().find("iteration cap"), std::string::npos);
  EXPECT_NE(err.str().find("_10000"), std::string::npos);
}

// At the iteration cap there is no final set: the last snapshot is the
// result, so a NaN in it must end the run as non-finite, not as a plain cap.
TEST_F(DriverTest, NonFiniteLastSnapshotAtTheCapEndsAsNonFinite) {
  ModelState s = tiny_state(1);
  // Counts that keep falling never meet the stop rule; PSI turns NaN late.
  const IterationSteps steps = [](ModelState& st, int it) {
    st.GENES_IN_LOADING_TRACE(trace_row(it), 0) = st.SAMPLES_IN_FACTOR_TRACE(trace_row(it), 0) =
        -it;
    if (it == kMaxIterations - 2) st.PSI(1) = std::nan("");
  };
  EXPECT_EQ(run_inference(s, dir.path, report, err, steps).end, RunEnd::kNonFinite);
  EXPECT_NE(err.str().find("PSI_10000 hold non-finite values (first: PSI(1,0) = nan)"),
            std::string::npos)
      << err.str();
  EXPECT_NE(err.str().find("the last snapshot (suffix _10000) holds non-finite values"),
            std::string::npos);
}

TEST_F(DriverTest, StabilityRuleOnCountDifferences) {
  // Count at it minus count at it - 200: -1 is a fall, 0 and growth are stable,
  // NaN is not stable.
  struct Case {
    double before, after;
    bool stops;
  } cases[] = {{10, 9, false}, {10, 10, true}, {10, 11, true}, {10, NAN, false}};
  for (const auto& c : cases) {
    ModelState s = tiny_state(1);
    int calls = 0;
    // Iteration 0 records `before`, every later iteration `after`; the first
    // test (iteration 200) compares them. Afterwards rows 200 apart are equal.
    const double before = c.before, after = c.after;
    std::ostringstream r, e;
    run_inference(s, dir.path, r, e,
                  counting_steps([=](int it) { return it == 0 ? before : after; }, &calls));
    if (c.stops)
      EXPECT_EQ(calls, 201) << c.before << " -> " << c.after;
    else
      EXPECT_GT(calls, 201) << c.before << " -> " << c.after;
  }
}

// The traces keep only the iterations the rule compares, in a ring: counts
// that fall until iteration 300 and stay from there on must stop the run in
// iteration 500, the first whose count 200 iterations back is no higher,
// after the ring has gone round twice.
TEST_F(DriverTest, StopRuleComparesIterations200ApartAcrossTheRing) {
  ModelState s = tiny_state(2);
  int calls = 0;
  const InferenceOutcome outcome =
      run_inference(s, dir.path, report, err,
                    counting_steps([](int it) { return it < 300 ? 1000.0 - it : 700.0; }, &calls));
  EXPECT_EQ(outcome.end, RunEnd::kConverged);
  EXPECT_EQ(calls, 501);
}

TEST_F(DriverTest, NoComponentsLeftStopsAtTheFirstTest) {
  ModelState s = tiny_state(0);
  int calls = 0;
  EXPECT_EQ(
      run_inference(s, dir.path, report, err, counting_steps([](int) { return 0.0; }, &calls)).end,
      RunEnd::kConverged);
  EXPECT_EQ(calls, 201);
  EXPECT_EQ(test::read_file(dir / "LAM"), "\n");
  EXPECT_EQ(test::read_file(dir / "PSI"), "1\n1\n1\n");
  // With K = 0 each count label is followed by an empty line.
  EXPECT_NE(report.str().find("Number of genes in each loading \n\n"), std::string::npos);
}

TEST_F(DriverTest, InterruptSavesTheIterationAndEndsWithSignalStatus) {
  struct Case {
    int signal_number, at;
  } cases[] = {{SIGINT, 37}, {SIGTERM, 400}};
  for (const auto& c : cases) {
    ModelState s = tiny_state(1);
    int calls = 0;
    auto falling = counting_steps([](int it) { return 20000.0 - it; }, &calls);
    IterationSteps steps = [&](ModelState& st, int it) {
      falling(st, it);
      if (it == c.at) request_interrupt(c.signal_number);
    };
    std::ostringstream r, e;
    const InferenceOutcome outcome = run_inference(s, dir.path, r, e, steps);
    request_interrupt(0);
    EXPECT_EQ(outcome.end, RunEnd::kInterrupted);
    EXPECT_EQ(outcome.signal_number, c.signal_number);
    EXPECT_EQ(calls, c.at + 1);
    const std::string suffix = "_" + std::to_string(c.at);
    for (const char* name : {"LAM", "Z", "EX", "EXX", "O", "PSI"})
      EXPECT_TRUE(test::exists(dir / (name + suffix))) << name << suffix;
    EXPECT_NE(e.str().find(suffix), std::string::npos) << e.str();
  }
}

// While the steps of an iteration run, a signal that has to end the process
// on its own names the iteration and the newest whole set on disk; while a
// set is written, that set.
TEST_F(DriverTest, StageLinesNameTheIterationAndTheNewestCompleteSet) {
  struct Case {
    int at;
    const char* during;
  } cases[] = {
      {0,
       " during iteration 0, which was left unfinished and is not saved; this run has not "
       "written a complete result set in DIR yet\n"},
      {202,
       " during iteration 202, which was left unfinished and is not saved; the newest "
       "complete result set in DIR is the one with the suffix _200\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    const test::TempDir out;
    ModelState s = tiny_state(1);
    int calls = 0;
    std::string line;
    auto falling = counting_steps([](int it) { return 20000.0 - it; }, &calls);
    IterationSteps steps = [&](ModelState& st, int it) {
      falling(st, it);
      if (it != c.at) return;
      line = std::string(stop_stage_line());
      request_interrupt(SIGINT);
    };
    std::ostringstream r, e;
    run_inference(s, out.path, r, e, steps);
    request_interrupt(0);
    std::string expected = c.during;
    expected.replace(expected.find("DIR"), 3, out.path);
    EXPECT_EQ(line, expected);
    EXPECT_EQ(stop_stage_line(), " while the result set with the suffix _" + std::to_string(c.at) +
                                     " was being written, which is not complete; " +
                                     expected.substr(expected.find("; ") + 2));
  }
}

TEST_F(DriverTest, NonFiniteFinalSetIsWrittenWithWarningAndStatus3) {
  ModelState s = tiny_state(2);
  s.EX(1, 0) = std::nan("");
  s.PSI(2) = INFINITY;
  int calls = 0;
  const InferenceOutcome outcome =
      run_inference(s, dir.path, report, err, counting_steps([](int) { return 5.0; }, &calls));
  EXPECT_EQ(outcome.end, RunEnd::kNonFinite);
  EXPECT_TRUE(test::exists(dir / "EX"));
  const std::string e = err.str();
  EXPECT_NE(e.find("EX(1,0)"), std::string::npos) << e;
  EXPECT_NE(e.find("EX, PSI"), std::string::npos) << e;
  EXPECT_NE(e.find("EX_200, PSI_200"), std::string::npos) << e;
}

// The driver times every iteration with the clock it is given and hands the
// times to the tuner and the progress line: a fake clock that advances by a
// known amount per call shows them without sleeping.
TEST_F(DriverTest, IterationsAreTimedWithTheGivenClock) {
  ModelState s = tiny_state(1);
  int calls = 0;
  double now = 50.0;
  DriverSetup setup;
  setup.tuner = make_thread_tuner(4, false);
  setup.clock = [&] { return now; };
  // Each iteration takes 2 s of the fake clock; the rest of the driver none.
  auto falling = counting_steps([](int it) { return 20000.0 - it; }, &calls);
  IterationSteps steps = [&](ModelState& st, int it) {
    falling(st, it);
    now += 2.0;
    if (it == 11) request_interrupt(SIGINT);
  };
  setup.progress_line = true;
  std::ostringstream r, e;
  const InferenceOutcome outcome = run_inference(s, dir.path, r, e, setup, steps);
  request_interrupt(0);
  EXPECT_EQ(outcome.end, RunEnd::kInterrupted);
  // The progress line of the last iteration: 2 s per iteration, 12 of them.
  EXPECT_NE(e.str().find("iteration 11, K = 1, 2 s per iteration on "), std::string::npos)
      << e.str();
  EXPECT_NE(e.str().find(", 0:24 so far"), std::string::npos) << e.str();
}

// A tuner given to the driver is the one that sets the threads: fixed at a
// count, every iteration runs on it.
TEST_F(DriverTest, TheGivenTunerChoosesTheThreads) {
  ModelState s = tiny_state(1);
  DriverSetup setup;
  setup.tuner = make_thread_tuner(3, false);
  setup.tuner.fixed = true;
  setup.tuner.in_use = setup.tuner.next = 3;
  setup.progress_line = true;
  int calls = 0;
  std::ostringstream r, e;
  run_inference(s, dir.path, r, e, setup, counting_steps([](int) { return 5.0; }, &calls));
  EXPECT_NE(e.str().find("per iteration on 3 threads"), std::string::npos) << e.str();
}

// A stream buffer whose every write fails with a given errno, as standard
// output does on a closed pipe (EPIPE) or a full disk (ENOSPC).
struct FailingBuffer : std::streambuf {
  explicit FailingBuffer(int e) : error(e) {}
  int error;
  int overflow(int) override {
    errno = error;
    return traits_type::eof();
  }
  std::streamsize xsputn(const char*, std::streamsize) override {
    errno = error;
    return 0;
  }
};

// A report that cannot be written is said once and dropped; the fit goes on
// to its final set. A closed reader is no failure; a full disk is.
TEST_F(DriverTest, AReportThatCannotBeWrittenIsSaidOnceAndTheFitGoesOn) {
  struct Case {
    int error;
    const char* line;
    bool failed;
  } cases[] = {
      {EPIPE,
       "sparsefactor: warning: standard output was closed by its reader (Broken pipe); the "
       "progress report is dropped from here on, and the fit goes on\n",
       false},
      {ENOSPC,
       "sparsefactor: error: cannot write the progress report to standard output (No space left "
       "on device); the fit goes on and writes its results, but the run ends as failed\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const test::TempDir out;
    ModelState s = tiny_state(1);
    int calls = 0;
    FailingBuffer failing(c.error);
    std::ostream closed(&failing);
    std::ostringstream e;
    const InferenceOutcome outcome =
        run_inference(s, out.path, closed, e, counting_steps([](int) { return 5.0; }, &calls));
    EXPECT_EQ(outcome.end, RunEnd::kConverged);
    EXPECT_EQ(outcome.report_failed, c.failed);
    EXPECT_EQ(e.str(), c.line);
    EXPECT_TRUE(test::exists(out / "LAM"));
  }
}

}  // namespace
}  // namespace sf
