// What users meet around the fit: gzip-compressed input, the warning about
// genes far from unit variance, the manual page against --help, installation
// into a prefix, and the demo that ends with pictures.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "support/gzip_bytes.hpp"
#include "support/run_binary.hpp"
#include "support/temp_files.hpp"

namespace sf {
namespace {

using test::gzip_bytes;
using test::read_file;
using test::TempDir;

test::RunResult run_in(const TempDir& work, const std::vector<std::string>& args) {
  return test::run_binary(SPARSEFACTOR_BINARY, args, work.path);
}

// The shell parses the whole string, so callers wrap paths in single quotes. The status is that of
// the last command run, which for a pipeline is its last member.
test::RunResult shell(const std::string& command, const std::string& cwd) {
  return test::run_binary("/bin/sh", {"-c", command}, cwd);
}

// Eight samples; every row has mean 0 and variance exactly `variance`.
std::string rows_of_variance(double variance, int genes) {
  // Each pattern has four 1s and four -1s, so its mean is 0 and its mean square 1; multiplying by
  // sqrt(variance) gives the requested variance over the 8 samples.
  const double patterns[3][8] = {
      {1, -1, 1, -1, 1, -1, 1, -1}, {1, 1, -1, -1, 1, 1, -1, -1}, {1, 1, 1, 1, -1, -1, -1, -1}};
  const double scale = std::sqrt(variance);
  std::ostringstream s;
  s.precision(17);
  for (int g = 0; g < genes; ++g) {
    // The offset moves each written row to mean 3 and leaves its variance alone, so the program
    // has something to centre. With variance 0.01 the values are 3.1 and 2.9.
    for (int n = 0; n < 8; ++n) s << (n ? "\t" : "") << 3.0 + scale * patterns[g % 3][n];
    s << '\n';
  }
  return s.str();
}

TEST(UserInput, GzipFileRunsLikeThePlainFile) {
  const std::string text = rows_of_variance(1.0, 9) + "0.5\t-0.5\t2\t1\t0\t0\t0\t-3\n";
  TempDir plain, packed;
  // Both files are called y, without an extension, so compression can't be told from the name and
  // the recorded command can be equal in both runs.
  test::write_file(plain / "y", text);
  test::write_file(packed / "y", gzip_bytes(text));
  for (const TempDir* work : {&plain, &packed}) {
    ::mkdir((*work / "res").c_str(), 0755);
    const auto r = run_in(*work, {"--y", "y", "--out", "res", "--nf", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(read_file(plain / "res/command.txt"), read_file(packed / "res/command.txt"));
  EXPECT_NE(read_file(plain / "res/command.txt").find("Y_TMP has dimension of 10 by 8"),
            std::string::npos);
  EXPECT_EQ(read_file(plain / "res/mu"), read_file(packed / "res/mu"));
  EXPECT_TRUE(test::exists(packed / "res/PSI"));
}

TEST(UserInput, TruncatedGzipFileFailsBeforeWritingAnything) {
  const std::string packed = gzip_bytes(rows_of_variance(1.0, 300));
  TempDir work;
  // The first half keeps the gzip header but loses the end of the stream, so decompression starts
  // normally and the damage shows only when the input runs out.
  test::write_file(work / "y.tsv.gz", packed.substr(0, packed.size() / 2));
  ::mkdir((work / "res").c_str(), 0755);
  const auto r = run_in(work, {"--y", "y.tsv.gz", "--out", "res"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "sparsefactor: error: expression file 'y.tsv.gz' ends in the middle of its gzip data "
            "(a truncated "
            "or unfinished file)\n");
  EXPECT_TRUE(test::list_dir(work / "res").empty());
}

TEST(UserInput, PipeIsRefusedWithAHint) {
  TempDir work;
  ::mkdir((work / "res").c_str(), 0755);
  // The doubled backslashes leave \t and \n for the shell's printf to turn into a two by two
  // table. The binary comes last in the pipeline, so the status checked below is its own.
  const auto r = shell("printf '1\\t2\\n3\\t5\\n' | '" + std::string(SPARSEFACTOR_BINARY) +
                           "' --y /dev/stdin --out res",
                       work.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot be a pipe"), std::string::npos) << r.err;
}

TEST(UserInput, WarnsOnceWhenTheMedianGeneVarianceIsFarFromOne) {
  // All six genes of a case have the same variance, so that is also the median. The cases sit on
  // both sides of the limits named in the help: 0.7 and 0.8 around 0.75, 15 and 17 around 16.
  struct Case {
    double variance;
    const char* shown;  // the median as the warning prints it; null: no warning
  } cases[] = {{0.01, "0.01"},  {0.7, "0.7"}, {0.8, nullptr}, {1.0, nullptr},
               {15.0, nullptr}, {17.0, "17"}, {100.0, "100"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variance);
    TempDir work;
    test::write_file(work / "y.txt", rows_of_variance(c.variance, 6));
    ::mkdir((work / "res").c_str(), 0755);
    const auto r = run_in(work, {"--y", "y.txt", "--out", "res", "--nf", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A dot doesn't match a newline in this regex grammar, so the warning has to be a single line.
    // The group takes the text up to the semicolon, which is the printed median.
    const std::regex warning(
        "sparsefactor: warning: the median gene variance after centring is "
        "([^;]+); genes far from unit variance .* sparsefactor-prepare TABLE OUTDIR keeps the most "
        "variable genes and scales each .*\n");
    std::smatch m;
    const bool warned = std::regex_search(r.err, m, warning);
    if (c.shown == nullptr) {
      EXPECT_FALSE(warned) << r.err;
      continue;
    }
    ASSERT_TRUE(warned) << r.err;
    EXPECT_EQ(m[1].str(), c.shown);
    // The search resumes right after the first match; finding the phrase again would mean a second
    // warning.
    EXPECT_EQ(
        r.err.find("median gene variance", static_cast<std::size_t>(m.position(0) + m.length(0))),
        std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("median"), std::string::npos) << "the report stays on standard output";
  }
}

// `genes` rows of independent noise over `samples` samples, each row scaled
// to mean 3 and variance exactly `variance`: no structure for the fit to keep.
std::string noise_rows(double variance, int genes, int samples) {
  std::mt19937 rng(7);
  std::normal_distribution<double> normal;
  std::ostringstream s;
  s.precision(17);
  for (int g = 0; g < genes; ++g) {
    std::vector<double> row(static_cast<std::size_t>(samples));
    for (double& v : row) v = normal(rng);
    // The mean must be complete before the second loop subtracts it. squares ends as the row's
    // variance, divided by samples and not samples - 1. A row with variance 4 and target 0.01 is
    // then multiplied by sqrt(0.01 / 4) = 0.05.
    double mean = 0, squares = 0;
    for (double v : row) mean += v / samples;
    for (double v : row) squares += (v - mean) * (v - mean) / samples;
    for (int n = 0; n < samples; ++n)
      s << (n ? "\t" : "") << 3.0 + (row[n] - mean) * std::sqrt(variance / squares);
    s << '\n';
  }
  return s.str();
}

TEST(UserInput, NoComponentsAdviceFitsTheScale) {
  // The same noise loses every component at both scales, yet the advice has to differ: scaling is
  // recommended at variance 0.01 and ruled out at 1.0. Each case therefore also names a phrase
  // that must not appear.
  struct Case {
    double variance;
    const char* advice;  // a phrase of the advice that fits
    const char* not_advised;
  } cases[] = {
      {0.01,
       "such genes tend to lose every component: "
       "sparsefactor-prepare TABLE OUTDIR keeps the most variable genes and scales each",
       "What the model can find"},
      {1.0, "so scaling will not help", "scales each"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variance);
    TempDir work;
    test::write_file(work / "y.txt", noise_rows(c.variance, 60, 12));
    ::mkdir((work / "res").c_str(), 0755);
    const auto r = run_in(work, {"--y", "y.txt", "--out", "res", "--nf", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto at = r.err.find("every component was removed (K = 0)");
    ASSERT_NE(at, std::string::npos) << r.err;
    // Only the rest of this line is examined. At variance 0.01 the median warning also mentions
    // sparsefactor-prepare and scaling, and a search of all standard error would accept that text
    // in place of the advice.
    const std::string advice = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_NE(advice.find(c.advice), std::string::npos) << advice;
    EXPECT_EQ(advice.find(c.not_advised), std::string::npos) << advice;
    EXPECT_EQ(advice.find("standardize"), std::string::npos) << advice;
  }
}

// The words a section lists: for --help the first word of each entry line
// (two blanks, then the word) between a heading and the next; for the manual
// page the first word after every .TP in a .SH section.
std::set<std::string> help_entries(const std::string& help, const std::string& heading) {
  std::set<std::string> words;
  std::istringstream in(help.substr(help.find(heading + ":\n") + heading.size() + 2));
  // Exactly two blanks must precede the word: a more deeply indented continuation line has a blank
  // where the word should start and is passed over.
  const std::regex entry("  ([^ ]+)( .*)?");
  std::smatch m;
  for (std::string line; std::getline(in, line) && !line.empty();)
    if (std::regex_match(line, m, entry)) words.insert(m[1].str());
  return words;
}

std::set<std::string> man_entries(const std::string& page, const std::string& section) {
  std::set<std::string> words;
  std::istringstream in(page.substr(page.find(".SH " + section + "\n") + section.size() + 5));
  bool after_tp = false;
  // Takes .B and .BI lines, with or without an opening quote, and captures up to the next blank or
  // quote. A line .B \-\-nf yields \-\-nf, which the replacement below turns into --nf, as the
  // help spells it.
  const std::regex tag(R"(\.BI? +"?([^ "]+).*)");
  std::smatch m;
  for (std::string line; std::getline(in, line) && line.rfind(".SH", 0) != 0;) {
    if (after_tp && std::regex_match(line, m, tag)) {
      words.insert(std::regex_replace(m[1].str(), std::regex(R"(\\-)"), "-"));
    }
    // Set after the test above, so the flag describes the previous line and only the line directly
    // below .TP can supply a word.
    after_tp = line == ".TP";
  }
  return words;
}

TEST(ManualPage, ListsWhatHelpLists) {
  TempDir work;
  const auto help = run_in(work, {"--help"});
  ASSERT_EQ(help.status, 0);
  const std::string page = read_file(std::string(SPARSEFACTOR_SOURCE_DIR) + "/man/sparsefactor.1");
  ASSERT_FALSE(page.empty());

  // The help is pinned to a literal list and the page is then compared with the help, so a new
  // option needs a change in all three places.
  const auto options = help_entries(help.out, "Options");
  EXPECT_EQ(options,
            (std::set<std::string>{"--y", "--out", "--nf", "--sep", "--help", "--version",
                                   "--print-cores"}));
  EXPECT_EQ(man_entries(page, "OPTIONS"), options);

  const auto statuses = help_entries(help.out, "Exit status");
  EXPECT_EQ(statuses, (std::set<std::string>{"0", "1", "2", "3", "129", "130", "143"}));
  EXPECT_EQ(man_entries(page, "EXIT STATUS"), statuses);

  EXPECT_NE(page.find(std::string("\"sparsefactor ") + SPARSEFACTOR_VERSION + "\""),
            std::string::npos)
      << "the manual page's version";
  for (const char* phrase : {"gzip", "below 0.75 or above 16", "K = 0"}) {
    EXPECT_NE(help.out.find(phrase), std::string::npos) << phrase;
    EXPECT_NE(page.find(phrase), std::string::npos) << phrase;
  }
  // The command name can't share the loop above, because the page's source writes its hyphen as
  // \-.
  for (const char* phrase : {"sparsefactor-prepare TABLE OUTDIR", "NA, N/A, null", "1000_at"})
    EXPECT_NE(help.out.find(phrase), std::string::npos) << phrase;
  for (const char* phrase : {"sparsefactor\\-prepare", "NA, N/A, null", "1000_at"})
    EXPECT_NE(page.find(phrase), std::string::npos) << phrase;
}

// Asks the interpreter at this fixed path, whatever python3 comes first in PATH. A missing
// interpreter and a failed import both give a nonzero status.
bool system_python_has_plotting() {
  return shell("/usr/bin/python3 -c 'import numpy, matplotlib' 2>/dev/null", "/").status == 0;
}

TEST(Install, IntoATemporaryPrefix) {
  const std::string binary = SPARSEFACTOR_BINARY;
  // cmake --install needs the top of a configured build tree, taken here to be the directory that
  // holds the binary.
  const std::string build_dir = binary.substr(0, binary.rfind('/'));
  TempDir prefix;
  const auto r = shell("cmake --install '" + build_dir + "' --prefix '" + prefix.path + "'", "/");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto version = shell("'" + prefix.path + "/bin/sparsefactor' --version", "/");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("sparsefactor ") + SPARSEFACTOR_VERSION + "\n");
  EXPECT_EQ(read_file(prefix / "share/man/man1/sparsefactor.1"),
            read_file(std::string(SPARSEFACTOR_SOURCE_DIR) + "/man/sparsefactor.1"));
  for (const char* script : {"sparsefactor-prepare", "sparsefactor-components",
                             "sparsefactor-plot-results", "sparsefactor-standardize"})
    EXPECT_EQ(::access((prefix.path + "/bin/" + script).c_str(), X_OK), 0) << script;
  if (!system_python_has_plotting()) return;
  // The installed commands find the modules they share, from any directory.
  TempDir work;
  // The && chain prints genes.txt only if the preparation succeeded. The check cuts off the first
  // output line, and what follows must be exactly the two gene names in the table's order.
  const auto prepared =
      shell("printf '\\tS1\\tS2\\nG1\\t1\\t2\\nG2\\t3\\t5\\n' > t.tsv && '" + prefix.path +
                "/bin/sparsefactor-prepare' t.tsv out && cat out/genes.txt",
            work.path);
  EXPECT_EQ(prepared.status, 0) << prepared.err;
  EXPECT_EQ(prepared.out.substr(prepared.out.find('\n') + 1), "G1\nG2\n");
  for (const char* script : {"sparsefactor-components", "sparsefactor-plot-results"}) {
    const auto help = shell("'" + prefix.path + "/bin/" + script + "' --help", work.path);
    EXPECT_EQ(help.status, 0) << script << help.err;
  }
}

TEST(Demo, FitsTheExampleAndDrawsPictures) {
  if (!system_python_has_plotting())
    GTEST_SKIP() << "no /usr/bin/python3 with numpy and matplotlib";
  TempDir out;
  const std::string source = SPARSEFACTOR_SOURCE_DIR;
  // One OpenMP thread keeps the thread count from varying between machines, and the Agg backend
  // draws without a display. The script path is relative, so the shell starts in the source
  // directory.
  const auto r = shell("OMP_NUM_THREADS=1 MPLBACKEND=Agg scripts/run-demo '" +
                           std::string(SPARSEFACTOR_BINARY) + "' '" + out.path + "/demo'",
                       source);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::smatch m;
  // m points into r.out and doesn't copy it, so r has to outlive each later use of m[1].
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("final K = ([0-9]+)"))) << r.out;
  const std::string report = read_file(out / "demo/report.txt");
  EXPECT_EQ(report.rfind("Iteration....", 0), 0u);
  // The last occurrence gives the final count. The number is read after the last dot in the
  // remaining text, so a line ending in ....7 gives 7; a later dot in the report would break this.
  const std::string last_k = report.substr(report.rfind("Number of components"));
  EXPECT_EQ(std::stoi(last_k.substr(last_k.find_last_of('.') + 1)), std::stoi(m[1].str()));
  std::vector<std::string> pictures = {"progress.png"};
  if (m[1].str() != "0")
    pictures.insert(pictures.end(), {"loadings.png", "factors.png", "components.png"});
  for (const auto& name : pictures) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(out / "demo/" + name).substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_NE(r.out.find(out.path + "/demo/" + name), std::string::npos) << r.out;
  }
  // The finished run's files load with numpy in the shapes G = 200, N = 60
  // and the final K.
  const std::string load =
      "/usr/bin/python3 -c \"import numpy as np, os, sys\n"
      "d, K = sys.argv[1], int(sys.argv[2])\n"
      "def m(n):\n"
      "    p = os.path.join(d, n)\n"
      "    return np.zeros((0, 0)) if os.path.getsize(p) <= 1 else np.loadtxt(p, ndmin=2)\n"
      "shapes = {'LAM': (200, K), 'Z': (2, K), 'EX': (K, 60), 'EXX': (K, K), 'O': (2, K),"
      " 'PSI': (200, 1), 'mu': (200, 1)}\n"
      "for n, want in shapes.items():\n"
      "    got = m(n).shape\n"
      "    assert got == want or (K == 0 and 0 in want), (n, got, want)\n"
      "print('shapes ok')\" '" +
      out.path + "/demo' " + m[1].str();
  // A failed assertion ends Python with a nonzero status before the last print. A file of at most
  // one byte counts as an empty matrix and never reaches loadtxt; for K = 0, matrices expected to
  // have a zero dimension may come in any shape.
  const auto loaded = shell(load, "/");
  EXPECT_EQ(loaded.status, 0) << loaded.out << loaded.err;
  EXPECT_EQ(loaded.out, "shapes ok\n");

  // A second run into the same directory works and leaves no stale result
  // files: neither a snapshot's member nor its record.
  for (const char* name : {"LAM_9800", "result_set_9800"})
    test::write_file(out / (std::string("demo/") + name), "stale\n");
  // Deleting the whole directory would satisfy both checks for stale files; this file shows that
  // the clearing is selective.
  test::write_file(out / "demo/notes.txt", "mine\n");
  const auto again = shell("OMP_NUM_THREADS=1 MPLBACKEND=Agg scripts/run-demo '" +
                               std::string(SPARSEFACTOR_BINARY) + "' '" + out.path + "/demo'",
                           source);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(test::exists(out / "demo/LAM_9800"));
  EXPECT_FALSE(test::exists(out / "demo/result_set_9800"));
  EXPECT_EQ(read_file(out / "demo/notes.txt"), "mine\n");  // not a name the demo writes
  EXPECT_NE(again.out.find("result_set"), std::string::npos) << again.out;
}

}  // namespace
}  // namespace sf
