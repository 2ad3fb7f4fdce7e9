// Runs the program binary under faults: interrupt signals, SIGKILL at random
// moments, a file-size limit that makes writes fail part-way, and degenerate
// but legal inputs. In every case each result file present must be whole and
// parse as a matrix of its set's shape, and no temporary file may be left.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "support/run_binary.hpp"
#include "support/set_records.hpp"
#include "support/temp_files.hpp"

namespace sf {
namespace {

using Clock = std::chrono::steady_clock;
using test::TempDir;

// ---- Running the binary -------------------------------------------------

using test::Child;
using test::RunResult;

// Starts the binary in `cwd`. One thread for the numerical loops keeps the
// timing steady on a busy machine; a positive `file_size_limit` sets
// RLIMIT_FSIZE (with SIGXFSZ ignored).
Child start(const std::vector<std::string>& args, const std::string& cwd,
            rlim_t file_size_limit = 0) {
  test::StartOptions options;
  options.one_thread = true;
  options.file_size_limit = file_size_limit;
  return test::start_binary(SPARSEFACTOR_BINARY, args, cwd, options);
}

// ---- Inputs ---------------------------------------------------------------

using Rows = std::vector<std::vector<double>>;

// A G x N matrix from a sparse model with `factors` components plus noise,
// each gene scaled to mean 0 and variance 1; fixed seed.
Rows factor_data(int G, int N, int factors, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  std::bernoulli_distribution loaded(0.4);
  Rows F(factors, std::vector<double>(N));
  for (auto& row : F)
    for (double& v : row) v = normal(rng);
  Rows Y(G, std::vector<double>(N));
  for (auto& row : Y) {
    for (int k = 0; k < factors; ++k) {
      const double l = loaded(rng) ? normal(rng) : 0.0;
      for (int n = 0; n < N; ++n) row[n] += l * F[k][n];
    }
    double mean = 0, var = 0;
    for (double& v : row) mean += (v += 0.5 * normal(rng));
    mean /= N;
    for (double v : row) var += (v - mean) * (v - mean);
    const double sd = var > 0 ? std::sqrt(var / N) : 1.0;
    for (double& v : row) v = (v - mean) / sd;
  }
  return Y;
}

std::string as_text(const Rows& Y) {
  std::ostringstream s;
  s.precision(9);
  for (const auto& row : Y) {
    for (std::size_t n = 0; n < row.size(); ++n) s << (n ? "\t" : "") << row[n];
    s << '\n';
  }
  return s.str();
}

// ---- Checking an output directory -----------------------------------------

struct Parsed {
  bool ok = false;
  long rows = 0, cols = 0;
  bool finite = true;
};

// A file of the matrix text format: whole lines of numbers, one line end after
// the last row, the same number of fields on every line. A file holding only
// its line end is the empty matrix.
Parsed parse_matrix_file(const std::string& path) {
  Parsed p;
  const std::string text = test::read_file(path);
  if (text.empty() || text.back() != '\n') return p;
  if (text == "\n") {
    p.ok = true;
    return p;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string field;
    long cols = 0;
    while (fields >> field) {
      char* end = nullptr;
      const double v = std::strtod(field.c_str(), &end);
      if (end == field.c_str() || *end != '\0') return p;
      p.finite = p.finite && std::isfinite(v);
      ++cols;
    }
    if (cols == 0 || (p.rows > 0 && cols != p.cols)) return p;
    p.cols = cols;
    ++p.rows;
  }
  p.ok = true;
  return p;
}

struct DirCheck {
  std::map<std::string, int> K_of_set;  // suffix ("" for the final set) -> K
  std::vector<std::string> temporaries;
  bool any_non_finite = false;
  bool final_non_finite = false;
};

// Every name in dir must be a file of the run or a dot-prefixed temporary;
// every result file present must parse with its shape (G x K, 2 x K, K x N,
// K x K, 2 x K, G x 1) and one K per set; mu and seed must be whole.
DirCheck check_output_dir(const std::string& dir, long G, long N) {
  static const std::regex result_name("(LAM|Z|EX|EXX|O|PSI)(_[0-9]+)?");  // _0: interrupted in iteration 0
  static const std::regex temp_name(
      "\\.(command\\.txt|mu|seed|(LAM|Z|EX|EXX|O|PSI|result_set)(_[0-9]+)?)"
      "\\.tmp\\.[A-Za-z0-9]{6}");
  DirCheck check;
  for (const std::string& name : test::list_dir(dir)) {
    SCOPED_TRACE(name);
    std::smatch m;
    const std::string path = dir + "/" + name;
    if (name == "command.txt") continue;         // the run record, written in two stages
    if (name == ".sparsefactor.lock") continue;  // left by a killed run; it blocks nothing
    if (name.rfind("result_set", 0) == 0) continue;  // checked below
    if (name == "mu") {
      const Parsed p = parse_matrix_file(path);
      EXPECT_TRUE(p.ok && p.rows == G && p.cols == 1);
      continue;
    }
    if (name == "seed") {
      EXPECT_TRUE(std::regex_match(test::read_file(path), std::regex("-?[0-9]+\n")));
      continue;
    }
    if (std::regex_match(name, temp_name)) {
      check.temporaries.push_back(name);
      continue;
    }
    if (!std::regex_match(name, m, result_name)) {
      ADD_FAILURE() << "unexpected file " << name;
      continue;
    }
    const std::string matrix = m[1];
    const std::string suffix = m[2];
    const Parsed p = parse_matrix_file(path);
    EXPECT_TRUE(p.ok) << "not a whole matrix: '" << test::read_file(path).substr(0, 200) << "'";
    if (!p.ok) continue;
    check.any_non_finite = check.any_non_finite || !p.finite;
    if (suffix.empty()) check.final_non_finite = check.final_non_finite || !p.finite;
    long K = -1;
    if (matrix == "PSI") {
      EXPECT_EQ(p.rows, G);
      EXPECT_EQ(p.cols, 1);
      continue;
    }
    if (p.rows == 0) {
      K = 0;
    } else if (matrix == "LAM") {
      EXPECT_EQ(p.rows, G);
      K = p.cols;
    } else if (matrix == "Z" || matrix == "O") {
      EXPECT_EQ(p.rows, 2);
      K = p.cols;
    } else if (matrix == "EX") {
      EXPECT_EQ(p.cols, N);
      K = p.rows;
    } else {
      EXPECT_EQ(p.rows, p.cols);
      K = p.rows;
    }
    const auto [it, fresh] = check.K_of_set.emplace(suffix, K);
    EXPECT_TRUE(fresh || it->second == K)
        << "set '" << suffix << "' mixes K " << it->second << " and " << K;
  }
  test::check_set_records(dir);  // no record calls a set whole that is not
  return check;
}

int count_lines(const std::string& s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

struct RunDir {
  TempDir work;
  std::vector<std::string> args;
  RunDir(const std::string& input, int K) {
    test::write_file(work / "y.txt", input);
    ::mkdir((work / "res").c_str(), 0755);
    args = {"--y", "y.txt", "--out", "res", "--nf", std::to_string(K)};
  }
  std::string res() const { return work / "res"; }
};

// The fixture of the fault tests: large enough that the result files take
// several write calls, small enough for a fraction of a second per run.
constexpr int kFixtureG = 300;
constexpr int kFixtureN = 20;
constexpr int kFixtureK = 20;
std::string fixture() { return as_text(factor_data(kFixtureG, kFixtureN, 3, 11)); }

// ---- Interrupts -----------------------------------------------------------

// Temporary files of result sets (".LAM_20.tmp.a1B2c3") created in and
// deleted from a watched directory. A finished result file is renamed into
// place, never deleted; only a failed write or the second-signal handler
// deletes a temporary file.
struct TemporaryEvents {
  int created = 0;
  int deleted = 0;
};

// Reads the pending events of the inotify descriptor `watch` into `events`.
void read_temporary_events(int watch, TemporaryEvents& events) {
  alignas(inotify_event) char buf[1 << 14];
  for (;;) {
    const ssize_t n = ::read(watch, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      const std::string name = e->len > 0 ? e->name : "";
      if (name.empty() || name[0] != '.' || name.find('_') == std::string::npos) continue;
      if (e->mask & IN_CREATE) ++events.created;
      if (e->mask & IN_DELETE) ++events.deleted;
    }
  }
}

// A second signal ends the process at once. The first comes while the
// report of iteration 0 is held on a full standard output pipe; once the
// test reads, the run saves the set _0, and the second signal is sent as
// soon as a temporary result file is created, that is during that save. When
// it lands inside a write, the handler deletes that temporary file, and the
// watched directory sees the deletion. Runs go on until that has happened at
// least once (within a bound); in every run, whether or not the signal
// landed inside a write, no temporary file may be left and every file
// present must be whole.
TEST(Reliability, SecondInterruptDuringTheSaveLeavesNoPartialFile) {
  if (!test::syscall_file_readable()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
  constexpr int kMinRuns = 5;
  constexpr int kMaxRuns = 30;
  int runs = 0, landed_in_write = 0;
  for (; runs < kMinRuns || (landed_in_write == 0 && runs < kMaxRuns); ++runs) {
    SCOPED_TRACE("run " + std::to_string(runs));
    RunDir run(fixture(), kFixtureK);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, run.res().c_str(), IN_CREATE | IN_DELETE), 0);
    TemporaryEvents events;
    test::FullPipe pipe;
    test::StartOptions options;
    options.one_thread = true;
    const Child c =
        test::start_on_full_pipe(pipe, SPARSEFACTOR_BINARY, run.args, run.work.path, options);
    ASSERT_TRUE(test::wait_until_in(c.pid, test::kWriteSyscall, "0x1"));
    ::kill(c.pid, SIGINT);
    std::thread reader([&] { pipe.drain(); });
    // The creation wakes the poll at once; the timeout only lets the loop
    // notice a run that ended, and kHoldTimeout one that never saves.
    const auto until = Clock::now() + test::kHoldTimeout;
    pollfd p{watch, POLLIN, 0};
    while (events.created == 0 && !test::has_ended(c.pid) && Clock::now() < until) {
      ::poll(&p, 1, test::kEndCheckMs);
      read_temporary_events(watch, events);
    }
    ::kill(c.pid, SIGINT);
    const RunResult f = test::finish_binary(c);
    reader.join();
    read_temporary_events(watch, events);
    ::close(watch);
    EXPECT_EQ(f.status, 130) << f.err;
    EXPECT_GT(events.created, 0) << "the first signal's save had begun";
    landed_in_write += events.deleted > 0;
    const DirCheck d = check_output_dir(run.res(), kFixtureG, kFixtureN);
    EXPECT_TRUE(d.temporaries.empty()) << d.temporaries.front();
  }
  std::cout << "second signal landed inside a write in " << landed_in_write << " of " << runs
            << " runs\n";
  EXPECT_GT(landed_in_write, 0) << "the second signal never landed inside a write in " << runs
                                << " runs";
}

// A run long enough to be caught at work: one iteration of K = 250 on 4000
// genes takes several seconds (the loading update solves 4000 systems of 250).
constexpr int kLongG = 4000;
constexpr int kLongN = 40;
constexpr int kLongK = 250;
std::string long_fixture() { return as_text(factor_data(kLongG, kLongN, 3, 17)); }

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A signal while a stage takes seconds (the random start of K = 250 on 4000
// genes, or its iteration 0, which takes several seconds) ends the run within
// about a second, with the line of that stage, and saves nothing. The signal
// comes once the seed is written, so in one of the two: nothing has been
// reported then. (The exact line of iteration 0 is held by Signals.*; here the
// work is real.)
TEST(Reliability, SignalDuringALongStageEndsTheRunWithoutResults) {
  RunDir run(long_fixture(), kLongK);
  const Child c = start(run.args, run.work.path);
  ASSERT_TRUE(test::wait_for_file(c.pid, run.res() + "/seed"));
  const auto sent = Clock::now();
  ::kill(c.pid, SIGTERM);
  const RunResult f = test::finish_binary(c);
  std::cout << "SIGTERM in a long stage ended the run after " << seconds_since(sent) << " s\n";
  EXPECT_EQ(f.status, 143) << f.err;
  EXPECT_EQ(f.out, "") << "the fixture must keep iteration 0 busy until the signal";
  const std::string iteration_zero =
      "sparsefactor: interrupted by signal 15 during iteration 0, which was left unfinished and "
      "is not saved; this run has not written a complete result set in res yet\n";
  const std::string before_fit =
      "sparsefactor: interrupted by signal 15 before the fit started; no result set was "
      "written\n";
  const std::string last_line = f.err.substr(f.err.rfind('\n', f.err.size() - 2) + 1);
  EXPECT_TRUE(last_line == iteration_zero || last_line == before_fit) << f.err;
  const DirCheck d = check_output_dir(run.res(), kLongG, kLongN);
  EXPECT_TRUE(d.K_of_set.empty()) << "no result set of a half-updated state";
  EXPECT_TRUE(d.temporaries.empty());
  EXPECT_FALSE(test::exists(run.res() + "/.sparsefactor.lock"));
}

// ---- One run per output directory -------------------------------------------

// While a run works in res, runs into the same directory, however it is
// spelled, end at once with status 1 and one line naming the directory and
// the pid; they change nothing, and every file of the first run's final set
// and its mu, seed and command.txt come from that run.
TEST(Reliability, SecondRunIntoTheSameDirectoryIsRefused) {
  if (!test::syscall_file_readable()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
  RunDir first(long_fixture(), 10);
  test::write_file(first.work / "other.txt", as_text(factor_data(30, 6, 1, 4)));
  // The first run is held at its first report while the second ones try: it
  // keeps its lock, and the directory cannot change under the comparison
  // below however the machine schedules the processes.
  test::FullPipe pipe;
  test::StartOptions options;
  options.one_thread = true;
  const Child c =
      test::start_on_full_pipe(pipe, SPARSEFACTOR_BINARY, first.args, first.work.path, options);
  const bool held = test::wait_until_in(c.pid, test::kWriteSyscall, "0x1");
  std::string seed;
  if (held) {
    const std::vector<std::string> before = test::list_dir(first.res());
    seed = test::read_file(first.res() + "/seed");
    for (const std::string& out_dir : {std::string("res"), std::string("res/"), first.res()}) {
      SCOPED_TRACE(out_dir);
      const RunResult second = test::finish_binary(
          start({"--y", "other.txt", "--out", out_dir, "--nf", "2"}, first.work.path));
      EXPECT_EQ(second.status, 1) << second.err;
      const std::size_t started = second.err.find(", started ");
      EXPECT_NE(started, std::string::npos) << second.err;
      EXPECT_EQ(second.err.substr(0, started), "sparsefactor: error: output directory '" + out_dir +
                                                   "' is in use by another run (pid " +
                                                   std::to_string(c.pid));
      EXPECT_EQ(count_lines(second.err), 1) << second.err;
      EXPECT_EQ(second.out, "");
    }
    EXPECT_EQ(test::list_dir(first.res()), before) << "the refused runs wrote nothing";
  }
  std::thread reader([&] { pipe.drain(); });
  const RunResult f = test::finish_binary(c);
  reader.join();
  ASSERT_TRUE(held) << "the first run was never held at its first report: " << f.err;
  EXPECT_EQ(f.status, 0) << f.err;
  const DirCheck d = check_output_dir(first.res(), kLongG, kLongN);  // 30 x 6 would fail it
  EXPECT_EQ(d.K_of_set.count(""), 1u) << "the final set";
  EXPECT_EQ(test::read_file(first.res() + "/seed"), seed);
  const std::string record = test::read_file(first.res() + "/command.txt");
  EXPECT_NE(record.find(" --y y.txt --out res --nf 10 \n"), std::string::npos) << record;
  EXPECT_NE(record.find("Submatrix of Y has dimension of 4000 by 40\n"), std::string::npos)
      << record;
  EXPECT_FALSE(test::exists(first.res() + "/.sparsefactor.lock")) << "removed at the end";
}

// SIGKILL leaves the lock file behind, but the kernel has released the lock:
// the next run into the directory takes it and runs to its end.
TEST(Reliability, KilledRunsLockFileDoesNotBlockTheNextRun) {
  RunDir run(fixture(), kFixtureK);
  const Child killed = start(run.args, run.work.path);
  ASSERT_TRUE(test::wait_for_file(killed.pid, run.res() + "/.sparsefactor.lock"));
  ::kill(killed.pid, SIGKILL);
  EXPECT_EQ(test::finish_binary(killed).status, 128 + SIGKILL);
  ASSERT_TRUE(test::exists(run.res() + "/.sparsefactor.lock"));

  const RunResult f = test::finish_binary(start(run.args, run.work.path));
  EXPECT_EQ(f.status, 0) << f.err;
  const DirCheck d = check_output_dir(run.res(), kFixtureG, kFixtureN);
  EXPECT_EQ(d.K_of_set.count(""), 1u) << "the final set is written";
  EXPECT_FALSE(test::exists(run.res() + "/.sparsefactor.lock"));
}

// ---- SIGKILL at random moments --------------------------------------------

TEST(Reliability, KilledAtAnyMomentLeavesOnlyWholeResultFiles) {
  const std::string input = fixture();
  // An undisturbed run first: it must write a snapshot and the final set,
  // and its length spreads the kills over start-up, iterations and writes.
  RunDir clean(input, kFixtureK);
  const auto t0 = Clock::now();
  const RunResult f = test::finish_binary(start(clean.args, clean.work.path));
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ASSERT_EQ(f.status, 0) << f.err;
  const DirCheck whole = check_output_dir(clean.res(), kFixtureG, kFixtureN);
  ASSERT_EQ(whole.K_of_set.count(""), 1u);
  ASSERT_EQ(whole.K_of_set.count("_200"), 1u);

  // Runs differ in length (each draws its own seed), so kills go on until 30
  // of them have landed inside a run. Every other kill waits for the first
  // result file being written (a hidden temporary in the directory) and then
  // strikes a random 0-3 ms later, inside the writes of the result sets; the
  // rest strike at a random moment of a whole run, start-up included.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> delay(0.0, seconds);
  std::uniform_real_distribution<double> in_write(0.0, 0.003);
  constexpr int kKills = 30;
  constexpr int kMaxAttempts = 150;
  int killed = 0, attempts = 0, sets_seen = 0;
  for (; killed < kKills && attempts < kMaxAttempts; ++attempts) {
    RunDir run(input, kFixtureK);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, run.res().c_str(), IN_CREATE | IN_DELETE), 0);
    const Child c = start(run.args, run.work.path);
    if (attempts % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(delay(rng)));
    } else {
      // Woken by the creation of the first temporary result file; a run that
      // does not get there in time is killed wherever it is, which the
      // checks below accept as well.
      const auto until = Clock::now() + std::chrono::seconds(20);
      TemporaryEvents events;
      pollfd p{watch, POLLIN, 0};
      while (events.created == 0 && !test::has_ended(c.pid) && Clock::now() < until) {
        ::poll(&p, 1, test::kEndCheckMs);
        read_temporary_events(watch, events);
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(in_write(rng)));
    }
    ::close(watch);
    ::kill(c.pid, SIGKILL);
    const RunResult k = test::finish_binary(c);
    killed += k.status == 128 + SIGKILL;
    SCOPED_TRACE("kill " + std::to_string(attempts));
    const DirCheck d = check_output_dir(run.res(), kFixtureG, kFixtureN);
    EXPECT_LE(d.temporaries.size(), 1u);
    // A kill struck inside the writing of a set when it left a member of
    // one, or a member's (or the set record's) temporary file.
    bool in_set_write = !d.K_of_set.empty();
    for (const std::string& name : d.temporaries)
      in_set_write = in_set_write || !(name.rfind(".command.txt", 0) == 0 ||
                                       name.rfind(".mu.", 0) == 0 || name.rfind(".seed.", 0) == 0);
    sets_seen += in_set_write;
  }
  std::cout << attempts << " kills over " << seconds << " s runs: " << killed
            << " landed before the end, " << sets_seen << " struck inside the writing of a result set\n";
  EXPECT_EQ(killed, kKills);
  EXPECT_GT(sets_seen, 0) << "some kills must strike while result sets are written";
}

// ---- Write errors ----------------------------------------------------------

// RLIMIT_FSIZE makes every write beyond the limit fail with EFBIG. With 20
// genes and 200 samples the record files and PSI are a few hundred bytes and
// EX (K x 200) is over 1 kB for any K >= 1; with 300 genes mu is over 3 kB.
TEST(Reliability, WritesThatFailPartWayAreReported) {
  const std::string wide = as_text(factor_data(20, 200, 3, 2));
  struct Case {
    const std::string* input;
    rlim_t limit;
    std::vector<std::string> err_parts;
    std::vector<std::string> absent;
  } cases[] = {
      {&wide,
       1 << 10,
       {"warning: could not write the snapshot files ", "res/EX_200", "; the run goes on\n",
        "error: could not write the result files ", "res/EX"},
       {"EX_200", "EX"}},
      {nullptr, 1 << 10, {"cannot write 'res/mu'"}, {"mu", "seed", "LAM"}},
      {nullptr, 40, {"cannot write 'res/command.txt'"}, {"mu", "seed"}},
  };
  const std::string tall = fixture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    RunDir run(c.input != nullptr ? *c.input : tall, kFixtureK);
    const RunResult f = test::finish_binary(start(run.args, run.work.path, c.limit));
    EXPECT_EQ(f.status, 1) << f.err;
    for (const std::string& part : c.err_parts)
      EXPECT_NE(f.err.find(part), std::string::npos) << f.err;
    for (const std::string& name : c.absent) EXPECT_FALSE(test::exists(run.res() + "/" + name));
    const DirCheck d = check_output_dir(run.res(), c.input != nullptr ? 20 : kFixtureG,
                                        c.input != nullptr ? 200 : kFixtureN);
    EXPECT_TRUE(d.temporaries.empty());
  }
}

// ---- Degenerate but legal inputs --------------------------------------------

TEST(Reliability, DegenerateInputsEndInOrder) {
  const Rows base = factor_data(20, 8, 2, 3);
  auto with = [&](const std::function<void(Rows&)>& change) {
    Rows y = base;
    change(y);
    return y;
  };
  struct Case {
    const char* name;
    Rows rows;
    int K;
  } cases[] = {
      {"a constant gene", with([](Rows& y) { y[3].assign(y[3].size(), 5.0); }), 5},
      {"all-constant data", Rows(20, std::vector<double>(8, 2.5)), 5},
      {"N = 1", with([](Rows& y) {
         for (auto& r : y) r.resize(1);
       }),
       5},
      {"N = 2", with([](Rows& y) {
         for (auto& r : y) r.resize(2);
       }),
       5},
      {"G = 1", Rows{base[0]}, 5},
      {"G = 1, N = 1", Rows{{4.0}}, 3},
      {"K larger than G and N", with([](Rows& y) {
         y.resize(5);
         for (auto& r : y) r.resize(4);
       }),
       20},
      {"duplicated genes", with([](Rows& y) {
         for (int g = 0; g < 10; ++g) y[g + 10] = y[g];
       }),
       5},
      {"values near 1e150", with([](Rows& y) {
         for (auto& r : y)
           for (double& v : r) v *= 1e150;
       }),
       5},
      {"values near 1e-150", with([](Rows& y) {
         for (auto& r : y)
           for (double& v : r) v *= 1e-150;
       }),
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunDir run(as_text(c.rows), c.K);
    const RunResult f = test::finish_binary(start(run.args, run.work.path));
    EXPECT_TRUE(f.status == 0 || f.status == 3) << f.status << ": " << f.err;
    const long G = static_cast<long>(c.rows.size());
    const long N = static_cast<long>(c.rows[0].size());
    const DirCheck d = check_output_dir(run.res(), G, N);
    EXPECT_TRUE(d.temporaries.empty());
    EXPECT_FALSE(d.K_of_set.empty()) << "no result set written";
    if (d.final_non_finite) {
      EXPECT_EQ(f.status, 3);
    }
    if (d.any_non_finite) {
      EXPECT_NE(f.err.find("non-finite values (first: "), std::string::npos) << f.err;
    }
    if (f.status == 3) {
      EXPECT_TRUE(d.any_non_finite);
    }
    if (N == 1) {  // nothing to fit, and no advice to scale or keep fewer genes
      EXPECT_NE(f.err.find("holds 1 sample; centring"), std::string::npos) << f.err;
      EXPECT_EQ(f.err.find("variance"), std::string::npos) << f.err;
    }
    std::cout << c.name << ": status " << f.status << ", sets " << d.K_of_set.size() << '\n';
  }
}

}  // namespace
}  // namespace sf
