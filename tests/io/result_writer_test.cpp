/*
 * Small model states are written as result sets into temporary directories, and the files, the
 * returned failure texts and the set's record are checked. An empty return means success. The
 * record, result_set plus the suffix, is written first as "being written" and becomes "whole" only
 * once the members are in place, so a failure in between stays visible. The last tests take the
 * single-file writer and the path builder beneath this on their own.
 */
#include "io/result_writer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include "io/output_file.hpp"
#include "support/make_state.hpp"
#include "support/set_records.hpp"
#include "support/temp_files.hpp"

namespace sf {
namespace {

// G, K and N are genes, components and samples in the sense of the matrix shapes: LAM is G x K and
// EX is K x N, while Z and O have two rows whatever the sizes.
ModelState small_state(int G, int K, int N) {
  ModelState s = test::make_state(G, N, K);
  // Values differ by row and column, so a transposed or shifted LAM would show: with K = 2 the
  // first row is 0.5, -0.5 and the third 1.5, 0.5.
  for (int g = 0; g < G; ++g)
    for (int k = 0; k < K; ++k) s.LAM(g, k) = (g + 1) * 0.5 - k;
  s.Z = Matrix::Constant(2, K, 0.25);
  s.EX = Matrix::Constant(K, N, -1.5);
  s.EXX = Matrix::Identity(K, K);
  s.O = Matrix::Constant(2, K, 0.75);
  s.PSI = Vector::LinSpaced(G, 1, G);
  return s;
}

// The one list of a result set that the writer and the driver's finiteness
// check both walk: the six files in their order, each the state's own matrix.
TEST(ResultWriter, MembersAreTheSixMatricesInTheirOrder) {
  const ModelState s = small_state(3, 2, 2);
  const std::vector<ResultMember> members = result_members(s);
  const char* const names[] = {"LAM", "Z", "EX", "EXX", "O", "PSI"};
  const double* const data[] = {s.LAM.data(), s.Z.data(), s.EX.data(),
                                s.EXX.data(), s.O.data(), s.PSI.data()};
  ASSERT_EQ(members.size(), 6u);
  for (std::size_t i = 0; i < members.size(); ++i) {
    EXPECT_STREQ(members[i].name, names[i]);
    // Comparing addresses instead of values catches a member that holds a copy, which would have
    // equal numbers.
    EXPECT_EQ(members[i].matrix.data(), data[i]) << names[i] << " is not the state's own";
  }
  // PSI is a vector but is listed as a matrix of one column, so it is written as one value per
  // line.
  EXPECT_EQ(members[5].matrix.rows(), 3);
  EXPECT_EQ(members[5].matrix.cols(), 1);
}

TEST(ResultWriter, WritesSixFilesWithSuffix) {
  test::TempDir dir;
  const ModelState s = small_state(3, 2, 2);
  EXPECT_TRUE(write_result_set(s, dir.path, "_200").empty());
  // The listing is in byte order: 'X' sorts before '_', which puts EXX_200 ahead of EX_200.
  // Without a suffix EX comes first.
  EXPECT_EQ(test::list_dir(dir.path),
            (std::vector<std::string>{"EXX_200", "EX_200", "LAM_200", "O_200", "PSI_200", "Z_200",
                                      "result_set_200"}));
  // The width is 4, from -0.5 in the second column. The final line break comes from the result
  // writer, as the matrix text itself ends without one.
  EXPECT_EQ(test::read_file(dir / "LAM_200"), " 0.5 -0.5\n   1    0\n 1.5  0.5\n");
  EXPECT_EQ(test::read_file(dir / "Z_200"), "0.25 0.25\n0.25 0.25\n");
  EXPECT_EQ(test::read_file(dir / "EX_200"), "-1.5 -1.5\n-1.5 -1.5\n");
  EXPECT_EQ(test::read_file(dir / "EXX_200"), "1 0\n0 1\n");
  EXPECT_EQ(test::read_file(dir / "O_200"), "0.75 0.75\n0.75 0.75\n");
  EXPECT_EQ(test::read_file(dir / "PSI_200"), "1\n2\n3\n");
}

// With K = 0 five matrices have no columns, so their text is empty and just the closing line break
// is left. PSI depends on G alone and is written as usual.
TEST(ResultWriter, NoComponentsLeft) {
  test::TempDir dir;
  const ModelState s = small_state(3, 0, 2);
  EXPECT_TRUE(write_result_set(s, dir.path, "").empty());
  for (const char* name : {"LAM", "Z", "EX", "EXX", "O"})
    EXPECT_EQ(test::read_file(dir / name), "\n") << name;
  EXPECT_EQ(test::read_file(dir / "PSI"), "1\n2\n3\n");
}

TEST(ResultWriter, OverwritesAnEarlierSet) {
  test::TempDir dir;
  // The second set is the smaller one, so any old text left behind a shorter new one would show in
  // PSI.
  write_result_set(small_state(3, 2, 2), dir.path, "");
  write_result_set(small_state(2, 0, 2), dir.path, "");
  EXPECT_EQ(test::read_file(dir / "PSI"), "1\n2\n");
  // Six members and one record: the second write adds no files and leaves no temporary ones.
  EXPECT_EQ(test::list_dir(dir.path).size(), 7u);
  EXPECT_EQ(test::check_set_records(dir.path), std::vector<std::string>{""});
}

// The record names each member's size and CRC-32 and the run's files as they
// were; the checksum is zlib's, which Python's zlib.crc32 reproduces.
TEST(ResultWriter, TheRecordNamesEveryMemberAndTheRunFiles) {
  test::TempDir dir;
  // The seed and mu files must stand in the directory before the set is written, because the
  // record takes in their digests and the seed's text.
  test::write_file(dir / "seed", "-12345\n");
  test::write_file(dir / "mu", "1\n2\n3\n");
  EXPECT_TRUE(write_result_set(small_state(3, 2, 2), dir.path, "_200").empty());
  const test::SetRecord r = test::read_set_record(dir.path, "_200");
  EXPECT_EQ(r.state, "whole");
  EXPECT_EQ(r.run, "pid " + std::to_string(::getpid()) + ", seed -12345");
  // PSI is 1, 2, 3 on three lines, which makes 6 bytes.
  EXPECT_EQ(r.digests.at("PSI"), std::make_pair(std::uint64_t{6}, std::uint32_t{0x775f54d8}))
      << "crc32 of \"1\\n2\\n3\\n\" as zlib.crc32(b'1\\n2\\n3\\n') gives it";
  // The mu file was given the same bytes as PSI, so equal digests are expected.
  EXPECT_EQ(r.digests.at("mu"), r.digests.at("PSI"));
  EXPECT_EQ(r.digests.at("seed"), test::file_digest(dir / "seed"));
  EXPECT_EQ(r.digests.count("command.txt"), 0u) << "no command.txt in this directory";
  EXPECT_EQ(test::check_set_records(dir.path), std::vector<std::string>{"_200"});
}

// A link where a result file or its record goes is refused, and the file it
// points to is left alone.
TEST(ResultWriter, ASymbolicLinkIsNeitherFollowedNorReplaced) {
  for (const char* name : {"LAM_200", "result_set_200"}) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    test::write_file(dir / "precious", "keep\n");
    ASSERT_EQ(::symlink((dir / "precious").c_str(), (dir / name).c_str()), 0);
    const auto failed = write_result_set(small_state(3, 2, 2), dir.path, "_200");
    ASSERT_FALSE(failed.empty());
    // The / binds before the +, so the text looked for is the full path followed by the reason.
    EXPECT_NE(failed[0].find(dir / name + " (a symbolic link stands at '"), std::string::npos)
        << failed[0];
    EXPECT_EQ(test::read_file(dir / "precious"), "keep\n");
    // With the link at LAM_200 a member is missing, and with it at result_set_200 the record
    // itself is; neither may count as a whole set.
    EXPECT_FALSE(test::read_set_record(dir.path, "_200").state == "whole");
  }
}

TEST(ResultWriter, MissingDirectoryReportsEveryFile) {
  test::TempDir dir;
  const std::string missing = dir / "gone";
  const auto failed = write_result_set(small_state(2, 1, 1), missing, "_400");
  // Its record cannot be written, so no member is tried.
  ASSERT_EQ(failed.size(), 1u);
  // Searching backwards from position 0 can match just at the start, so this is a prefix test.
  EXPECT_EQ(failed[0].rfind(missing + "/result_set_400 (cannot create a temporary file in", 0), 0u)
      << failed[0];
  // The missing directory must not be created on the way.
  EXPECT_TRUE(test::list_dir(dir.path).empty());
}

// A file size limit makes the writes of the large LAM fail after the file was
// opened (EFBIG); the small files still fit.
TEST(ResultWriter, FailedWriteLeavesNoTemporaryFile) {
  test::TempDir dir;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process; with the signal ignored, the write returns an
  // error that can be reported.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered, since an unprivileged process could not raise a lowered hard
  // limit again.
  small.rlim_cur = 100000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // PSI holds the numbers 1 to 20000 with their line breaks, 108894 bytes, just over the limit;
  // LAM takes 21 bytes a row, about 420000.
  const auto failed = write_result_set(small_state(20000, 3, 2), dir.path, "");
  // Limit and handler are restored before the assertions, as a failing ASSERT returns at once and
  // would leave them set for later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_EQ(failed.size(), 2u);  // LAM (20000 x 3) and PSI (20000 lines)
  EXPECT_EQ(failed[0], dir / "LAM (write failed: File too large)");
  EXPECT_EQ(failed[1], dir / "PSI (write failed: File too large)");
  EXPECT_EQ(test::list_dir(dir.path),
            (std::vector<std::string>{"EX", "EXX", "O", "Z", "result_set"}));
  // Later members are still written after LAM fails, but the record keeps its first state.
  EXPECT_EQ(test::read_set_record(dir.path, "").state, "being written");
}

TEST(OutputFile, FailingFillKeepsTheOldFile) {
  test::TempDir dir;
  test::write_file(dir / "mu", "old\n");
  // The fill writes some text and then reports failure, so the partial text must be dropped with
  // its temporary file and must not replace mu.
  const std::string reason = write_file_atomically(dir.path, "mu", [](std::FILE* f) {
    std::fputs("partial", f);
    return false;
  });
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(test::read_file(dir / "mu"), "old\n");
  EXPECT_EQ(test::list_dir(dir.path), std::vector<std::string>{"mu"});
}

// A slash is put in every time: a trailing one is doubled, and an empty directory name gives a
// path at the root, not in the working directory.
TEST(OutputFile, PlainConcatenationOfNames) {
  EXPECT_EQ(output_path("res", "mu"), "res/mu");
  EXPECT_EQ(output_path("res/", "mu"), "res//mu");
  EXPECT_EQ(output_path("", "mu"), "/mu");
}

}  // namespace
}  // namespace sf
