/*
 * The files that describe a run, command.txt, mu and seed, are written into temporary directories
 * and compared byte for byte. The command record takes two steps: the start writes a hidden
 * temporary file and returns its owner, and the end adds the last line and puts the file in place
 * as command.txt. An owner destroyed before the end removes its temporary file.
 */
#include "io/run_record.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/errors.hpp"
#include "support/expect_error.hpp"
#include "support/temp_files.hpp"

namespace sf {
namespace {

TEST(RunRecord, CommandRecordTwoStagesMakeFiveLines) {
  test::TempDir dir;
  const char* argv[] = {"sparsefactor", "--y", "data.txt", "--out", "res"};
  // Each argument is followed by a blank, the last one too, and an empty line comes after the
  // command. The second stage adds the fifth line.
  CommandRecord record = write_command_record_start(dir.path, 5, argv, 3, 4);
  // The first stage waits in a hidden file until the input is read.
  const std::vector<std::string> between = test::list_dir(dir.path);
  ASSERT_EQ(between.size(), 1u);
  EXPECT_EQ(between[0].rfind(".command.txt.tmp.", 0), 0u) << between[0];
  EXPECT_EQ(test::read_file(dir / between[0]),
            "sparsefactor --y data.txt --out res \n\nY_TMP has dimension of 3 by 4\n\n");
  write_command_record_end(record, 3, 4);
  EXPECT_EQ(test::list_dir(dir.path), std::vector<std::string>{"command.txt"});
  EXPECT_EQ(test::read_file(dir / "command.txt"),
            "sparsefactor --y data.txt --out res \n\nY_TMP has dimension of 3 by 4\n\n"
            "Submatrix of Y has dimension of 3 by 4\n");
}

// A run whose input is refused after the first stage leaves the record of the
// run before it as it was, and no temporary file.
TEST(RunRecord, AnUnfinishedCommandRecordLeavesTheOldOne) {
  test::TempDir dir;
  test::write_file(dir / "command.txt", "the run before\n");
  const char* argv[] = {"sparsefactor", "--y", "bad.txt"};
  {
    CommandRecord record = write_command_record_start(dir.path, 3, argv, 3, 4);
    // Both objects are destroyed at the closing brace, and the moved-from one must cope with no
    // longer owning the file.
    CommandRecord moved = std::move(record);  // as returned by the start-up's call
  }
  EXPECT_EQ(test::read_file(dir / "command.txt"), "the run before\n");
  EXPECT_EQ(test::list_dir(dir.path), std::vector<std::string>{"command.txt"});
}

TEST(RunRecord, ASymbolicLinkAtCommandTxtIsRefused) {
  test::TempDir dir;
  test::write_file(dir / "precious", "keep\n");
  ASSERT_EQ(::symlink((dir / "precious").c_str(), (dir / "command.txt").c_str()), 0);
  const char* argv[] = {"sparsefactor"};
  // The link is refused in the first stage, before the run has done its work, not when the file is
  // put in place.
  EXPECT_TRUE(test::fails_with(ErrorKind::kInputOutput,
                               "a symbolic link stands at '" + (dir / "command.txt"),
                               [&] { write_command_record_start(dir.path, 1, argv, 1, 1); }));
  EXPECT_EQ(test::read_file(dir / "precious"), "keep\n");
}

TEST(RunRecord, CommandRecordMissingDirectoryIsAnIoErrorNamingTheFile) {
  test::TempDir dir;
  const char* argv[] = {"sparsefactor"};
  // The message names command.txt, the file the user knows, and not the hidden temporary one.
  EXPECT_TRUE(test::fails_with(ErrorKind::kInputOutput,
                               "cannot write '" + (dir / "absent/command.txt") + "': ", [&] {
                                 write_command_record_start(dir / "absent", 1, argv, 1, 1);
                               }));
}

TEST(RunRecord, GeneMeansAndSeedFiles) {
  test::TempDir dir;
  Vector mu(3);
  mu << 1.5, -2, 0.125;
  write_gene_means(dir.path, mu);
  // This is -2^62, which needs a 64-bit integer and must be printed in full: as a default-format
  // double it would come out as -4.61169e+18.
  write_seed(dir.path, -4611686018427387904);
  EXPECT_EQ(test::read_file(dir / "mu"), "1.5\n-2\n0.125\n");
  EXPECT_EQ(test::read_file(dir / "seed"), "-4611686018427387904\n");
  // Neither write leaves a temporary file beside its result.
  EXPECT_EQ(test::list_dir(dir.path), (std::vector<std::string>{"mu", "seed"}));
  EXPECT_TRUE(test::fails_with(ErrorKind::kInputOutput, "cannot write '" + (dir / "absent/seed"),
                               [&] { write_seed(dir / "absent", 1); }));
}

}  // namespace
}  // namespace sf
