// Tables as R and pandas write them, given to the program as they are: the
// ones that are not a bare matrix end with status 1 before anything is
// written; a numeric matrix with stray words, or with empty lines at its end,
// is fitted.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "support/gzip_bytes.hpp"
#include "support/run_binary.hpp"
#include "support/temp_files.hpp"

namespace sf {
namespace {

using test::read_file;
using test::TempDir;

struct Fit {
  TempDir work;
  test::RunResult result;

  Fit(const std::string& name, const std::string& bytes, std::vector<std::string> extra = {}) {
    test::write_file(work / name, bytes);
    ::mkdir((work / "res").c_str(), 0755);
    std::vector<std::string> args = {"--y", name, "--out", "res", "--nf", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    result = test::run_binary(SPARSEFACTOR_BINARY, args, work.path);
  }
};

// Six genes over four samples, the values of gene g shifted by g.
std::string numeric_rows(const char* sep = "\t") {
  std::string text;
  for (int g = 0; g < 6; ++g)
    for (int n = 0; n < 4; ++n)
      text += std::to_string(g + (n % 2 ? 1.5 : -1.5) * (g % 3 + 1)) + (n < 3 ? sep : "\n");
  return text;
}

TEST(TableShapeRun, TablesThatAreNotABareMatrixAreRefused) {
  const std::string r_table = "\"s1\"\t\"s2\"\t\"s3\"\n\"TP53\"\t1.5\t2\t0.5\n\"MYC\"\t3\t1\t2\n";
  struct Case {
    const char* what;
    std::string name;
    std::string bytes;
    std::vector<std::string> extra;
    const char* where;
  } cases[] = {
      {"R's write.table", "y.txt", r_table, {}, "'y.txt', line 1, field 1: '\"s1\"'"},
      {"the same gzip-compressed", "y.txt", test::gzip_bytes(r_table), {}, "line 1, field 1"},
      {"pandas to_csv", "y.csv", ",s1,s2\nTP53,1.5,2\nMYC,3,1\n", {}, "commas"},
      {"probe ids",
       "y.txt",
       "1000_at\t1\t2\n1001_at\t2\t1\n1002_at\t0\t3\n",
       {},
       "line 1, field 1: '1000_at'"},
      {"NA", "y.txt", "1\t2\t3\n4\tNA\t6\n", {}, "line 2, field 2: 'NA' is a missing value"},
      {"tabs read with --sep space",
       "y.txt",
       numeric_rows(),
       {"--sep", "space"},
       "run with --sep tab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fit fit(c.name, c.bytes, c.extra);
    const auto& r = fit.result;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("sparsefactor: error: expression file '", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.where), std::string::npos) << r.err;
    if (c.extra.empty()) {
      EXPECT_NE(r.err.find("sparsefactor-prepare " + c.name + " OUTDIR"), std::string::npos)
          << r.err;
    }
    EXPECT_TRUE(test::list_dir(fit.work / "res").empty())
        << "nothing written, not even command.txt";
  }
}

TEST(TableShapeRun, StrayWordsInANumericMatrixStillFit) {
  std::string text = numeric_rows();
  text.replace(0, text.find('\t'), "x");  // the first field of the first line
  Fit fit("y.txt", text);
  EXPECT_EQ(fit.result.status, 0) << fit.result.err;
  EXPECT_NE(fit.result.err.find("warning: 1 field(s)"), std::string::npos) << fit.result.err;
  EXPECT_NE(read_file(fit.work / "res/command.txt").find("Y_TMP has dimension of 6 by 4"),
            std::string::npos);
}

TEST(TableShapeRun, EmptyLinesAtTheEndAreNotGenes) {
  Fit fit("y.txt", numeric_rows() + "\n\n");
  EXPECT_EQ(fit.result.status, 0) << fit.result.err;
  EXPECT_EQ(fit.result.err.find("line(s)"), std::string::npos) << fit.result.err;
  const std::string record = read_file(fit.work / "res/command.txt");
  EXPECT_NE(record.find("Y_TMP has dimension of 6 by 4"), std::string::npos) << record;
  EXPECT_NE(record.find("Submatrix of Y has dimension of 6 by 4"), std::string::npos) << record;
  const std::string mu = read_file(fit.work / "res/mu");
  EXPECT_EQ(std::count(mu.begin(), mu.end(), '\n'), 6) << mu;
}

// An endless line (the zero device) under a memory limit ends with a line
// that names what could not be held, not the number of components. Under the
// sanitizers the address space they reserve leaves no room for a limit.
TEST(TableShapeRun, AnEndlessLineUnderAMemoryLimitNamesTheLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space limit under AddressSanitizer";
#else
  TempDir work;
  ::mkdir((work / "res").c_str(), 0755);
  // 400 MB of address space: the program and its threads start, and the
  // line buffer, doubling from 1 MiB, fails long before the 1 GiB cap.
  const test::RunResult r =
      test::run_binary("/bin/sh",
                       {"-c", "ulimit -v 400000 && exec \"$0\" \"$@\"", SPARSEFACTOR_BINARY, "--y",
                        "/dev/zero", "--out", "res"},
                       work.path);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.rfind("sparsefactor: error: not enough memory to hold line 1 of expression "
                        "file '/dev/zero': ",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(r.err.find("--nf"), std::string::npos) << r.err;
  EXPECT_TRUE(test::list_dir(work / "res").empty());
#endif
}

}  // namespace
}  // namespace sf
