// Result sets are whole or marked as not whole: a run into a used directory
// that fails part-way through a set (a full disk, a file-size limit) or is
// killed between two renames leaves no record that calls a mixed set whole,
// and a run whose input is refused leaves the run files of the run before.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>

#include "support/run_binary.hpp"
#include "support/set_records.hpp"
#include "support/temp_files.hpp"

namespace sf {
namespace {

using test::TempDir;

// G genes of two planted blocks over N samples, with noise: the fit keeps
// two components and stops at iteration 200.
std::string planted(int G, int N, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.5);
  std::string text;
  char value[32];
  for (int g = 0; g < G; ++g)
    for (int n = 0; n < N; ++n) {
      const double signal = (g < G / 2 ? 2.0 * (n < N / 3) : -2.0 * (n >= N / 2));
      std::snprintf(value, sizeof value, "%.4f", signal + noise(rng));
      text += value;
      text += n + 1 < N ? '\t' : '\n';
    }
  return text;
}

test::RunResult fit(const std::string& work, const std::string& input, const std::string& out,
                    const test::StartOptions& options = {}) {
  return test::finish_binary(test::start_binary(
      SPARSEFACTOR_BINARY, {"--y", input, "--out", out, "--nf", "3"}, work, options));
}

std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& name : test::list_dir(dir))
    if (name[0] == '.' && name != ".sparsefactor.lock") names.push_back(name);
  return names;
}

TEST(ResultSets, EverySetOfARunHasAWholeRecordOfItsRun) {
  TempDir work;
  test::write_file(work / "y.tsv", planted(20, 50, 1));
  ::mkdir((work / "res").c_str(), 0755);
  const test::RunResult r = fit(work.path, "y.tsv", "res");
  ASSERT_EQ(r.status, 0) << r.err;
  // The final set and every snapshot (_200, and more when the seed drawn from
  // the clock makes the fit take longer).
  const std::vector<std::string> whole = test::check_set_records(work / "res");
  EXPECT_NE(std::find(whole.begin(), whole.end(), ""), whole.end());
  EXPECT_NE(std::find(whole.begin(), whole.end(), "_200"), whole.end());
  std::size_t sets = 0;
  for (const std::string& name : test::list_dir(work / "res")) sets += name.rfind("LAM", 0) == 0;
  EXPECT_EQ(whole.size(), sets) << "a set without a whole record";
  for (const std::string& suffix : whole) {
    const test::SetRecord rec = test::read_set_record(work / "res", suffix);
    for (const char* run_file : {"mu", "seed", "command.txt"})
      EXPECT_EQ(rec.digests.at(run_file), test::file_digest(work / "res/" + run_file)) << run_file;
    EXPECT_NE(rec.run.find(", seed " + test::read_file(work / "res/seed").substr(0, 5)),
              std::string::npos)
        << rec.run;
  }
}

// A refused input (found in the parsing pass, after the first stage of
// command.txt) leaves command.txt, mu, seed and the sets of the run before.
TEST(ResultSets, ARefusedInputLeavesTheRunBeforeAsItWas) {
  TempDir work;
  test::write_file(work / "good.tsv", planted(20, 50, 1));
  test::write_file(work / "bad.tsv", planted(20, 50, 2) + std::string(49, '\t') + "inf\n");
  ::mkdir((work / "res").c_str(), 0755);
  ASSERT_EQ(fit(work.path, "good.tsv", "res").status, 0);
  const std::vector<std::string> before = test::list_dir(work / "res");
  std::vector<std::string> contents;
  for (const std::string& name : before) contents.push_back(test::read_file(work / "res/" + name));

  const test::RunResult r = fit(work.path, "bad.tsv", "res");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("line 21, field 50: 'inf' is not a finite number"), std::string::npos)
      << r.err;
  EXPECT_EQ(test::list_dir(work / "res"), before);
  for (std::size_t i = 0; i < before.size(); ++i)
    EXPECT_EQ(test::read_file(work / "res/" + before[i]), contents[i]) << before[i];
}

// The second run into the directory writes wider sets (more samples) that do
// not fit: the file of EX fails part-way while LAM, Z and the rest are
// renamed. No record may call such a set whole.
void expect_no_mixed_set_called_whole(const std::string& work, const std::string& out,
                                      const test::StartOptions& second_run) {
  test::write_file(work + "/narrow.tsv", planted(20, 50, 1));
  test::write_file(work + "/wide.tsv", planted(20, 2000, 3));
  ASSERT_EQ(fit(work, "narrow.tsv", out).status, 0);
  ASSERT_GE(test::check_set_records(out).size(), 2u);

  const test::RunResult r = fit(work, "wide.tsv", out, second_run);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("could not write the result files " + out + "/EX ("), std::string::npos)
      << r.err;
  // LAM is the new run's, EX the old run's: the set is mixed and says so.
  EXPECT_EQ(test::read_set_record(out, "").state, "being written");
  EXPECT_EQ(test::read_set_record(out, "_200").state, "being written");
  // Snapshots of the first run beyond the second run's last one stay whole.
  for (const std::string& suffix : test::check_set_records(out))
    EXPECT_TRUE(suffix != "" && suffix != "_200") << suffix;
  EXPECT_TRUE(temporaries(out).empty()) << temporaries(out)[0];
}

TEST(ResultSets, AFileSizeLimitPartWayThroughASetLeavesItMarked) {
  TempDir work;
  ::mkdir((work / "res").c_str(), 0755);
  // EX of the wide input (K x 2000 values) is far over 8 kB; every other file,
  // and every file of the narrow run, far under it.
  test::StartOptions limited;
  limited.file_size_limit = 8 << 10;
  expect_no_mixed_set_called_whole(work.path, work / "res", limited);
}

// A small tmpfs, filled up to a few pages, stands for a full disk.
struct Tmpfs {
  TempDir dir;
  bool mounted = false;
  int error = 0;
  explicit Tmpfs(const char* options) {
    mounted = ::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, options) == 0;
    error = errno;
  }
  ~Tmpfs() {
    if (mounted) ::umount2(dir.path.c_str(), MNT_DETACH);
  }
};

TEST(ResultSets, AFullDiskPartWayThroughASetLeavesItMarked) {
  Tmpfs disk("size=2m");
  if (!disk.mounted)
    GTEST_SKIP() << "cannot mount a tmpfs (" << std::strerror(disk.error)
                 << "; it needs root): the file-size limit test covers the same path";
  TempDir work;
  const std::string out = disk.dir / "res";
  ::mkdir(out.c_str(), 0755);
  test::write_file(work / "narrow.tsv", planted(20, 50, 1));
  ASSERT_EQ(fit(work.path, "narrow.tsv", out).status, 0);
  // Fill the disk, then free 16 kB: the new run's command.txt, mu, seed, the
  // records and the small members fit, its EX (about 60 kB) does not.
  {
    std::FILE* f = std::fopen((disk.dir / "filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, '\0');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
    struct stat st {};
    ASSERT_EQ(::stat((disk.dir / "filler").c_str(), &st), 0);
    ASSERT_EQ(::truncate((disk.dir / "filler").c_str(), st.st_size - (16 << 10)), 0);
  }
  // The narrow run's sets are there already; run the wide one into them.
  test::write_file(work / "wide.tsv", planted(20, 2000, 3));
  const test::RunResult r = fit(work.path, "wide.tsv", out);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("(write failed: No space left on device)"), std::string::npos) << r.err;
  // The first snapshot's EX did not fit beside the rest. Once new snapshots
  // have taken the last pages, a later set may not get even its record
  // replaced, and then none of its files is touched: the first run's final
  // set may stay whole. Either way no record calls a mixed set whole.
  EXPECT_EQ(test::read_set_record(out, "_200").state, "being written");
  test::check_set_records(out);
  EXPECT_TRUE(temporaries(out).empty());
}

// A run killed between two renames of a set: what it leaves is never called
// whole. The writer's test hook stops the run in its first set write (the
// snapshot _200, written before any final set) once the record says "being
// written" and LAM is in place, before Z; the kill lands there.
TEST(ResultSets, KilledBetweenTheRenamesOfASet) {
  TempDir work;
  test::write_file(work / "y.tsv", planted(20, 50, 1));
  ::mkdir((work / "res").c_str(), 0755);
  test::StartOptions options;
  options.pause_in_set_write = true;
  const test::Child c = test::start_binary(
      SPARSEFACTOR_BINARY, {"--y", "y.tsv", "--out", "res", "--nf", "3"}, work.path, options);
  const bool stopped = test::wait_until_stopped(c.pid);
  ::kill(c.pid, SIGKILL);
  const test::RunResult r = test::finish_binary(c);
  ASSERT_TRUE(stopped) << "the run ended before its first set write: " << r.status << ": " << r.err;
  EXPECT_EQ(r.status, 128 + SIGKILL);
  EXPECT_EQ(test::read_set_record(work / "res", "_200").state, "being written");
  EXPECT_TRUE(test::exists(work / "res/LAM_200"));
  EXPECT_FALSE(test::exists(work / "res/Z_200"));
  test::check_set_records(work / "res");
  EXPECT_TRUE(temporaries(work / "res").empty()) << temporaries(work / "res")[0];
}

// A link left where the lock file or a result file goes is refused with one
// line, and the file it points to is not touched: the run ends there, but for
// a snapshot, whose failure is a warning.
TEST(ResultSets, SymbolicLinksInTheOutputDirectoryAreRefused) {
  struct Case {
    const char* name;
    int status;
  } cases[] = {{".sparsefactor.lock", 1}, {"command.txt", 1}, {"mu", 1}, {"LAM_200", 0}};
  for (const auto& [name, status] : cases) {
    SCOPED_TRACE(name);
    TempDir work;
    test::write_file(work / "y.tsv", planted(20, 50, 1));
    test::write_file(work / "precious", "keep\n");
    ::mkdir((work / "res").c_str(), 0755);
    ASSERT_EQ(::symlink((work / "precious").c_str(), (work / "res/" + name).c_str()), 0);
    const test::RunResult r = fit(work.path, "y.tsv", "res");
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_NE(r.err.find("a symbolic link stands at 'res/" + std::string(name) + "'"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(test::read_file(work / "precious"), "keep\n");
  }
}

}  // namespace
}  // namespace sf
