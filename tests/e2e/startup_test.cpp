// Runs the program binary on small files and checks the start-up: messages,
// exit statuses and the run record files command.txt, mu and seed.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "support/run_binary.hpp"
#include "support/temp_files.hpp"

namespace sf {
namespace {

using test::read_file;
using test::TempDir;

struct ProgramRun {
  TempDir work;  // working directory of the run; holds the inputs and "res"
  test::RunResult result;

  explicit ProgramRun(const std::string& input = "") {
    if (!input.empty()) test::write_file(work / "y.txt", input);
    ::mkdir((work / "res").c_str(), 0755);
  }
  const test::RunResult& operator()(const std::vector<std::string>& args) {
    result = test::run_binary(SPARSEFACTOR_BINARY, args, work.path);
    return result;
  }
};

TEST(Startup, NoArgumentsStopsAtTheInputAndCreatesNothing) {
  TempDir work;
  const auto r = test::run_binary(SPARSEFACTOR_BINARY, {}, work.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Gene expression file open failed\n");
  EXPECT_NE(r.err.find("--y"), std::string::npos) << r.err;
  EXPECT_TRUE(test::list_dir(work.path).empty());
}

TEST(Startup, MissingInputNamesPathAndReason) {
  ProgramRun run;
  const auto& r = run({"--y", "absent.txt", "--out", "res"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Gene expression file open failed\n");
  EXPECT_NE(r.err.find("'absent.txt': No such file or directory"), std::string::npos) << r.err;
  EXPECT_TRUE(test::list_dir(run.work / "res").empty());
}

TEST(Startup, RejectedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err_part;
  } cases[] = {
      {{"--y", "y.txt", "--out", "res", "--nf", "0"}, 2, "", "--nf '0'"},
      {{"--y", "y.txt", "--out", "res", "--nf", "-4"}, 2, "", "--nf '-4'"},
      {{"--y", "y.txt", "--out", "res", "--nf", "3000000000"}, 2, "", "--nf '3000000000'"},
      {{"--y", "y.txt", "--out", "res", "--nf"}, 2, "", "--nf needs a value"},
      {{"--y", "y.txt", "--out", "res", "--sep", "comma"},
       2,
       "Please specify a valid separator.\n\n",
       "'comma'"},
      {{"--y", "y.txt"}, 2, "", "--out"},
      {{"--y", "y.txt", "--out", ""}, 2, "", "--out"},
      {{"--y", "y.txt", "--out", "missing"}, 1, "", "'missing'"},
      {{"--y", "y.txt", "--out", "y.txt"}, 1, "", "'y.txt' is not a directory"},
      // bytes a terminal would act on, from the command line, are shown escaped
      {{"--y", "no\x1b[2Jfile\xff", "--out", "res"},
       1,
       "Gene expression file open failed\n",
       "'no\\x1b[2Jfile\\xff': No such file"},
      {{"--y", "y.txt", "--out", "res", "--sep", "t\x1b[2J"},
       2,
       "Please specify a valid separator.\n\n",
       "--sep 't\\x1b[2J'"},
      {{"--y", "y.txt", "--out", "res", "--nf", "x\x07"}, 2, "", "--nf 'x\\x07'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ProgramRun run("1\t2\n3\t4\n");
    const auto& r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(test::list_dir(run.work / "res").empty());
    EXPECT_EQ(test::list_dir(run.work.path), (std::vector<std::string>{"res", "y.txt"}));
  }
}

TEST(Startup, UnwritableOutputDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root can write into any directory";
  ProgramRun run("1\t2\n");
  ::chmod((run.work / "res").c_str(), 0555);
  const auto& r = run({"--y", "y.txt", "--out", "res"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("'res' is not writable"), std::string::npos) << r.err;
}

TEST(Startup, MalformedInputsFailWithStatusOne) {
  struct Case {
    const char* input;
    const char* err_part;
  } cases[] = {
      {"1\t2\n3\t4\t5\n", "line 2 has 3 fields, more than the 2"},
      {"\n", "no fields in its first line"},
      {"1\t2\n3\tinf\n", "line 2, field 2: 'inf'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ProgramRun run(c.input);
    const auto& r = run({"--y", "y.txt", "--out", "res"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
}

TEST(Startup, HelpAndVersion) {
  ProgramRun run;
  const auto& help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: sparsefactor"), std::string::npos);
  EXPECT_NE(help.out.find("Exit status"), std::string::npos);
  const auto& version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("sparsefactor ") + SPARSEFACTOR_VERSION + "\n");
}

// --print-cores answers before any input is looked at, and counts the cores
// the run may use: held to one CPU by its affinity (which a child inherits),
// it says 1 whatever the cgroup quota (a quota is at least one core).
TEST(Startup, PrintCoresCountsTheAffinityAndNeedsNoInput) {
  ProgramRun run;
  const auto& any = run({"--nf", "0", "--print-cores"});
  EXPECT_EQ(any.status, 0) << any.err;
  EXPECT_TRUE(std::regex_match(any.out, std::regex("[1-9][0-9]*\n"))) << any.out;
  EXPECT_EQ(any.err, "");
  EXPECT_TRUE(test::list_dir(run.work / "res").empty());

  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(saved), &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  const test::RunResult held = test::run_binary(SPARSEFACTOR_BINARY, {"--print-cores"}, run.work.path);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(held.status, 0) << held.err;
  EXPECT_EQ(held.out, "1\n");
}

TEST(Startup, HappyPathWritesTheRunRecord) {
  // Row means: 2, 0.5 (a short line), 0 (an empty line), 1.25.
  ProgramRun run("1\t2\t3\t\n1.5\n\n-1e-05\t5\t-1.25");
  const auto& r = run({"--y", "y.txt", "--out", "res/", "--seed", "5", "--nf", "4"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Iteration....", 0), 0u) << "the progress report starts standard output";
  EXPECT_NE(r.err.find("warning: 2 line(s)"), std::string::npos) << r.err;

  const std::string argv0 = SPARSEFACTOR_BINARY;
  EXPECT_EQ(read_file(run.work / "res/command.txt"),
            argv0 +
                " --y y.txt --out res/ --seed 5 --nf 4 \n"
                "\n"
                "Y_TMP has dimension of 4 by 3\n"
                "\n"
                "Submatrix of Y has dimension of 4 by 3\n");
  EXPECT_EQ(read_file(run.work / "res/mu"), "2\n0.5\n0\n1.25\n");
  EXPECT_TRUE(std::regex_match(read_file(run.work / "res/seed"), std::regex("-?[0-9]+\n")));
  // No temporary file is left behind.
  for (const auto& name : test::list_dir(run.work / "res")) EXPECT_NE(name[0], '.') << name;
}

// More components than min(G, N) cannot be told apart: a warning says so and
// names the smaller value, and the run goes on with what was asked.
TEST(Startup, MoreComponentsThanGenesOrSamplesWarnsAndRunsAsAsked) {
  const std::string input = "1\t2\t3\t4\n2\t1\t0\t5\n0\t3\t1\t1\n";  // G = 3, N = 4
  for (const int K : {3, 4, 9}) {
    SCOPED_TRACE(K);
    ProgramRun run(input);
    const auto& r = run({"--y", "y.txt", "--out", "res", "--nf", std::to_string(K)});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string warning = "sparsefactor: warning: --nf " + std::to_string(K) +
                                " is more than min(G, N) = 3 (G = 3 genes, N = 4 samples): at "
                                "most 3 components can be told apart, and the time per "
                                "iteration grows with the cube of the number of components; "
                                "--nf 3 fits as many components far sooner\n";
    EXPECT_EQ(r.err.find(warning) != std::string::npos, K > 3) << r.err;
    EXPECT_EQ(r.err.find("min(G, N)"), r.err.rfind("min(G, N)")) << "at most one line";
    EXPECT_NE(
        r.out.find("Number of components" + std::string(49, '.') + " " + std::to_string(K) + "\n"),
        std::string::npos)
        << "iteration 0 runs with the K asked for";
  }
}

// The default --nf is no choice of the user's: a run on fewer genes or
// samples than the default K draws no warning about it.
TEST(Startup, DefaultComponentsDrawNoWarning) {
  ProgramRun run("1\t2\t3\t4\n2\t1\t0\t5\n0\t3\t1\t1\n");  // G = 3, N = 4, K = 50
  const auto& r = run({"--y", "y.txt", "--out", "res"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("--nf"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Number of components" + std::string(49, '.') + " 50\n"), std::string::npos);
}

TEST(Startup, SpaceSeparatedInputAndWindowsLineEnds) {
  ProgramRun run("1 2\r\n3 4\r\n");
  const auto& r = run({"--y", "y.txt", "--out", "res", "--sep", "space"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("error"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("warning: 1 field"), std::string::npos) << "a trailing CR is no stray text";
  EXPECT_EQ(read_file(run.work / "res/mu"), "1.5\n3.5\n");
}

TEST(Startup, ExampleDataReads) {
  ProgramRun run;
  const std::string example = std::string(SPARSEFACTOR_SOURCE_DIR) + "/examples/expression.tsv";
  const auto& r = run({"--y", example, "--out", "res", "--nf", "10"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string record = read_file(run.work / "res/command.txt");
  EXPECT_NE(record.find("Y_TMP has dimension of 200 by 60\n"), std::string::npos) << record;
  const std::string mu = read_file(run.work / "res/mu");
  EXPECT_EQ(std::count(mu.begin(), mu.end(), '\n'), 200);
  // The fit ends by its stop rule with a final result set of one line per gene.
  const std::string lam = read_file(run.work / "res/LAM");
  EXPECT_EQ(std::count(lam.begin(), lam.end(), '\n'), 200);
}

}  // namespace
}  // namespace sf
