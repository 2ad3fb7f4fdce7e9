// Signals in every phase of a run, on the program binary. Each fixture is
// held where the test wants the signal, so that it cannot finish first: the
// report of iteration 0 blocks on a full standard output pipe, the input is
// a named pipe nobody writes to (or that stops part-way), or the input takes
// far longer to read than the test needs. No test waits for a time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "support/run_binary.hpp"
#include "support/temp_files.hpp"

namespace sf {
namespace {

using test::Child;
using test::RunResult;
using test::TempDir;
using test::FullPipe;
using test::kOpenatSyscall;
using test::kReadSyscall;
using test::kWriteSyscall;
using test::syscall_file_readable;
using test::wait_until_in;

const std::string kExample = std::string(SPARSEFACTOR_SOURCE_DIR) + "/examples/expression.tsv";
struct RunDir {
  TempDir work;
  RunDir() { ::mkdir((work / "res").c_str(), 0755); }
  std::string res() const { return work / "res"; }
  std::vector<std::string> args(const std::string& input, int K = 6) const {
    return {"--y", input, "--out", "res", "--nf", std::to_string(K)};
  }
};

// Runs the example with its report of iteration 0 held on a full pipe,
// sends it `signal_number` there and waits for its end, reading the report
// from then on (so that the iteration can end) or never. Nothing when the run
// was never held there.
enum class Report { kRead, kNeverRead };
std::optional<RunResult> run_signalled_when_held(const RunDir& run, int signal_number,
                                                 Report report, std::vector<int> ignored = {}) {
  FullPipe pipe;
  test::StartOptions options;
  options.ignored = std::move(ignored);
  const Child child = test::start_on_full_pipe(pipe, SPARSEFACTOR_BINARY, run.args(kExample),
                                               run.work.path, options);
  const bool held = wait_until_in(child.pid, kWriteSyscall, "0x1");
  ::kill(child.pid, held ? signal_number : SIGKILL);
  std::thread reader;
  if (report == Report::kRead) reader = std::thread([&] { pipe.drain(); });
  const RunResult f = test::finish_binary(child);
  if (reader.joinable()) reader.join();
  if (!held) return std::nullopt;
  return f;
}

bool has_result_or_temporary_files(const std::string& dir) {
  for (const std::string& name : test::list_dir(dir))
    if (name != "command.txt" && name != "mu" && name != "seed") return true;
  return false;
}

struct SignalCase {
  int signal_number;
  int status;
};
const SignalCase kSignals[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};

// The iteration under way ends within the second (its report goes out as
// soon as the test reads): it is saved as the set _0, and the run ends with
// the signal's status, one line and no lock file.
TEST(Signals, IterationThatEndsInTimeIsSaved) {
  if (!syscall_file_readable()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
  for (const SignalCase& c : kSignals) {
    SCOPED_TRACE(c.signal_number);
    RunDir run;
    const auto held = run_signalled_when_held(run, c.signal_number, Report::kRead);
    ASSERT_TRUE(held) << "the run was never held at its first report";
    const RunResult& f = *held;
    EXPECT_EQ(f.status, c.status) << f.err;
    EXPECT_EQ(f.err, "sparsefactor: interrupted by signal " + std::to_string(c.signal_number) +
                         " after iteration 0; saved the result set with the suffix _0 in res\n");
    for (const char* name : {"LAM", "Z", "EX", "EXX", "O", "PSI"})
      EXPECT_TRUE(test::exists(run.res() + "/" + name + "_0")) << name;
    EXPECT_FALSE(test::exists(run.res() + "/.sparsefactor.lock"));
  }
}

// The iteration under way does not end (its report stays blocked): the
// deadline ends the process with the line of the iteration, nothing of it is
// saved, and the lock file is removed.
TEST(Signals, IterationThatDoesNotEndInTimeEndsTheRunUnsaved) {
  if (!syscall_file_readable()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
  for (const SignalCase& c : kSignals) {
    SCOPED_TRACE(c.signal_number);
    RunDir run;
    const auto held = run_signalled_when_held(run, c.signal_number, Report::kNeverRead);
    ASSERT_TRUE(held) << "the run was never held at its first report";
    const RunResult& f = *held;
    EXPECT_EQ(f.status, c.status) << f.err;
    EXPECT_EQ(f.err, "sparsefactor: interrupted by signal " + std::to_string(c.signal_number) +
                         " during iteration 0, which was left unfinished and is not saved; this "
                         "run has not written a complete result set in res yet\n");
    EXPECT_FALSE(has_result_or_temporary_files(run.res())) << "nothing of a half-updated state";
    EXPECT_FALSE(test::exists(run.res() + "/.sparsefactor.lock"));
  }
}

// A run started under nohup (SIGHUP ignored) keeps ignoring it: the closed
// terminal does not end the fit.
TEST(Signals, HangupIgnoredAtStartStaysIgnored) {
  if (!syscall_file_readable()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
  RunDir run;
  const auto held = run_signalled_when_held(run, SIGHUP, Report::kRead, {SIGHUP});
  ASSERT_TRUE(held) << "the run was never held at its first report";
  const RunResult& f = *held;
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.err.find("interrupted"), std::string::npos) << f.err;
  EXPECT_TRUE(test::exists(run.res() + "/LAM"));
}

// A run ended by `signal_number` before its fit: the status and the one
// line that say so, and an output directory left empty.
void expect_ended_before_the_fit(const RunResult& f, const RunDir& run, int signal_number) {
  EXPECT_EQ(f.status, 128 + signal_number) << f.err;
  EXPECT_EQ(f.err, "sparsefactor: interrupted by signal " + std::to_string(signal_number) +
                       " before the fit started; no result set was written\n");
  EXPECT_TRUE(test::list_dir(run.res()).empty());
}

// A named pipe nobody writes to blocks the open of the input; a signal ends
// the run within the second, before the fit, with nothing written.
TEST(Signals, InputThatNeverOpensEndsTheRunBeforeTheFit) {
  if (!syscall_file_readable()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
  RunDir run;
  const std::string fifo = run.work / "y.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Child child = test::start_binary(SPARSEFACTOR_BINARY, run.args("y.fifo"), run.work.path);
  ASSERT_TRUE(wait_until_in(child.pid, kOpenatSyscall));
  ::kill(child.pid, SIGTERM);
  const RunResult f = test::finish_binary(child);
  expect_ended_before_the_fit(f, run, SIGTERM);
}

// An input that stops coming part-way (a named pipe whose writer holds it
// open): the read blocks with the lock taken; a signal ends the run within
// the second and removes the lock.
TEST(Signals, InputThatStopsPartWayEndsTheRunBeforeTheFit) {
  if (!syscall_file_readable()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
  RunDir run;
  const std::string fifo = run.work / "y.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Child child = test::start_binary(SPARSEFACTOR_BINARY, run.args("y.fifo"), run.work.path);
  const int writer = ::open(fifo.c_str(), O_WRONLY);  // waits for the child's open
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "1\t2\t3\n4\t5\t6\n", 12), 12);
  ASSERT_TRUE(wait_until_in(child.pid, kReadSyscall));
  ASSERT_TRUE(test::exists(run.res() + "/.sparsefactor.lock"));
  ::kill(child.pid, SIGINT);
  const RunResult f = test::finish_binary(child);
  ::close(writer);
  expect_ended_before_the_fit(f, run, SIGINT);
}

// A gzip-compressed input of a thousand million short lines (thousands of
// identical gzip members, a few MB on disk) takes many seconds to count,
// and its last line is malformed: a run not stopped by the signal ends with
// status 1. The signal comes once the counting pass, which starts with the
// lock taken, has read a megabyte of the file (of about 20).
TEST(Signals, LongGzipInputStopsWithinTheDeadline) {
  RunDir run;
  constexpr int kLinesPerMember = 1 << 18;
  constexpr int kMembers = 4000;
  constexpr long long kCountedBytes = 1 << 20;
  std::string text;
  for (int i = 0; i < kLinesPerMember; ++i) text += "0\t0\n";
  const std::string path = run.work / "y.gz";
  {
    std::string member(compressBound(text.size()) + 64, '\0');
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(text.data());
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(member.data());
    z.avail_out = static_cast<uInt>(member.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    member.resize(z.total_out);
    deflateEnd(&z);
    std::ofstream out(path, std::ios::binary);
    for (int m = 0; m < kMembers; ++m) out << member;
    const std::string bad = "0\t0\t0\n";  // more fields than the first line, at the very end
    std::string last(compressBound(bad.size()) + 64, '\0');
    uLongf n = last.size();
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(last.data()), &n,
                       reinterpret_cast<const Bytef*>(bad.data()), bad.size()),
              Z_OK);  // zlib-wrapped: not gzip, so also an error if ever reached
    out.write(last.data(), static_cast<std::streamsize>(n));
  }
  const Child child = test::start_binary(SPARSEFACTOR_BINARY, run.args("y.gz"), run.work.path);
  ASSERT_TRUE(test::wait_until_read_past(child.pid, path, kCountedBytes));
  ::kill(child.pid, SIGTERM);
  const RunResult f = test::finish_binary(child);
  expect_ended_before_the_fit(f, run, SIGTERM);
}

// `sparsefactor ... | head -1`: the reader of standard output goes away
// (here before the first report, so that the report cannot fit into the
// pipe's buffer first). The fit goes on to its end, writes its results, says
// once that the report is dropped, and ends as a success.
TEST(Signals, ClosedStandardOutputDropsTheReportAndTheFitGoesOn) {
  RunDir run;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  test::StartOptions options;
  options.stdout_fd = fds[1];
  const RunResult f =
      test::run_binary(SPARSEFACTOR_BINARY, run.args(kExample), run.work.path, options);
  ::close(fds[1]);
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.err.find("sparsefactor: warning: standard output was closed by its reader (Broken "
                       "pipe); the progress report is dropped from here on, and the fit goes on\n"),
            0u)
      << f.err;
  EXPECT_EQ(f.err.find("standard output", 60), std::string::npos) << "said once: " << f.err;
  EXPECT_TRUE(test::exists(run.res() + "/LAM"));
  EXPECT_FALSE(test::exists(run.res() + "/.sparsefactor.lock"));
}

// Standard output on a full disk: one line, the results all the same, and
// the status of an output failure. Likewise for --help.
TEST(Signals, StandardOutputOnAFullDiskIsAnError) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full here";
  RunDir run;
  test::StartOptions options;
  options.stdout_fd = full;
  const RunResult f =
      test::run_binary(SPARSEFACTOR_BINARY, run.args(kExample), run.work.path, options);
  EXPECT_EQ(f.status, 1) << f.err;
  EXPECT_EQ(f.err,
            "sparsefactor: error: cannot write the progress report to standard output (No space "
            "left on device); the fit goes on and writes its results, but the run ends as "
            "failed\n");
  EXPECT_TRUE(test::exists(run.res() + "/LAM"));
  const RunResult help = test::run_binary(SPARSEFACTOR_BINARY, {"--help"}, run.work.path, options);
  EXPECT_EQ(help.status, 1);
  EXPECT_EQ(help.err, "sparsefactor: error: cannot write to standard output (No space left on "
                      "device)\n");
  ::close(full);
}

}  // namespace
}  // namespace sf
