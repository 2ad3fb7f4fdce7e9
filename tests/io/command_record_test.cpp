/*
 * Checks that command.txt is written in two stages: the first puts down the command line and the
 * input size, the second appends the submatrix size through the record that the first returned.
 */
#include "io/command_record.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "support/expect_error.hpp"
#include "support/temp_files.hpp"

namespace sf {
namespace {

TEST(CommandRecord, TwoStagesMakeFiveLines) {
  test::TempDir dir;
  const char* argv[] = {"sparsefactor", "--y", "data.txt", "--out", "res"};
  CommandRecord record = write_command_record_start(dir.path, 5, argv, 3, 4);
  // Read before the second stage runs, so the first stage's text must already be in the file. Each
  // argument is followed by a blank, the last one too.
  EXPECT_EQ(test::read_file(dir / "command.txt"),
            "sparsefactor --y data.txt --out res \n\nY_TMP has dimension of 3 by 4\n\n");
  write_command_record_end(record, 3, 4);
  EXPECT_EQ(test::read_file(dir / "command.txt"),
            "sparsefactor --y data.txt --out res \n\nY_TMP has dimension of 3 by 4\n\n"
            "Submatrix of Y has dimension of 3 by 4\n");
}

TEST(CommandRecord, MissingDirectoryIsAnIoErrorNamingTheFile) {
  test::TempDir dir;
  const char* argv[] = {"sparsefactor"};
  EXPECT_TRUE(test::fails_with(ErrorKind::kInputOutput,
                               "cannot write '" + (dir / "absent/command.txt") + "': ", [&] {
                                 write_command_record_start(dir / "absent", 1, argv, 1, 1);
                               }));
}

}  // namespace
}  // namespace sf
