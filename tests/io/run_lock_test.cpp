#include "io/run_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/errors.hpp"
#include "support/expect_error.hpp"
#include "support/temp_files.hpp"

namespace sf {
namespace {

using test::TempDir;

// flock locks belong to an open file, so a second lock in the same process
// meets the first as another run would.
TEST(RunLock, SecondLockOnTheDirectoryIsRefusedWithTheHoldersPid) {
  TempDir dir;
  const RunLock held = lock_run_directory(dir.path);
  const std::string record = test::read_file(dir / kRunLockName);
  EXPECT_EQ(record.rfind("pid " + std::to_string(::getpid()) + "\nstarted ", 0), 0u) << record;
  for (const std::string& spelling : {dir.path, dir.path + "/", dir.path + "/."}) {
    SCOPED_TRACE(spelling);
    EXPECT_TRUE(test::fails_with(ErrorKind::kInputOutput,
                                 "output directory '" + spelling +
                                     "' is in use by another run (pid " +
                                     std::to_string(::getpid()) + ", started ",
                                 [&] { lock_run_directory(spelling); }));
  }
  EXPECT_EQ(test::read_file(dir / kRunLockName), record) << "a refused run changes nothing";
}

TEST(RunLock, ReleasedLockRemovesItsFileAndFreesTheDirectory) {
  TempDir dir;
  { const RunLock first = lock_run_directory(dir.path); }
  EXPECT_TRUE(test::list_dir(dir.path).empty());
  const RunLock again = lock_run_directory(dir.path);
  EXPECT_TRUE(test::exists(dir / kRunLockName));
}

// What a killed run leaves: the file, with its record, but no lock on it.
TEST(RunLock, LeftoverLockFileDoesNotBlock) {
  for (const std::string& leftover :
       {std::string("pid 1\nstarted yesterday\n"), std::string(), std::string(4096, 'x')}) {
    TempDir dir;
    test::write_file(dir / kRunLockName, leftover);
    const RunLock held = lock_run_directory(dir.path);
    EXPECT_EQ(test::read_file(dir / kRunLockName).rfind("pid " + std::to_string(::getpid()), 0),
              0u);
    EXPECT_EQ(test::read_file(dir / kRunLockName).find('x'), std::string::npos);
  }
}

// A link at the lock file's name (to another user's file, say) is refused:
// the lock file is truncated and written, so it is never opened through one.
TEST(RunLock, ASymbolicLinkAtTheLockFileIsRefused) {
  for (const bool dangling : {false, true}) {
    TempDir dir;
    const std::string target = dir / "precious";
    if (!dangling) test::write_file(target, "keep\n");
    ASSERT_EQ(::symlink(target.c_str(), (dir / kRunLockName).c_str()), 0);
    EXPECT_TRUE(test::fails_with(ErrorKind::kInputOutput, "a symbolic link stands at '",
                                 [&] { lock_run_directory(dir.path); }));
    EXPECT_EQ(test::exists(target), !dangling);
    if (!dangling) {
      EXPECT_EQ(test::read_file(target), "keep\n");
    }
  }
}

// The holder's record is another process's text: a terminal's control bytes
// in it are shown escaped.
TEST(RunLock, TheHoldersRecordIsShownEscaped) {
  TempDir dir;
  const RunLock held = lock_run_directory(dir.path);
  test::write_file(dir / kRunLockName, "pid 1\x1b[2J\nstarted now\n");
  EXPECT_TRUE(test::fails_with(ErrorKind::kInputOutput,
                               "in use by another run (pid 1\\x1b[2J, started now)",
                               [&] { lock_run_directory(dir.path); }));
}

}  // namespace
}  // namespace sf
