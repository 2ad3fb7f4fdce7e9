#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include "core/interrupt.hpp"
#include "support/temp_files.hpp"

namespace sf {
namespace {

// A signal that arrives while the input is read stops the run before the fit,
// with the signal's status, without a result set and without a run record.
TEST(StartupInterrupt, SignalBeforeTheFitEndsWithoutResults) {
  test::TempDir dir;
  test::write_file(dir / "y.tsv", "1\t2\t3\n4\t5\t7\n2\t2\t9\n");
  std::vector<std::string> args = {"sparsefactor", "--y", dir / "y.tsv", "--out", dir.path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());

  request_interrupt(SIGTERM);
  std::ostringstream out, err;
  const int status = run_program(static_cast<int>(argv.size()), argv.data(), out, err);
  request_interrupt(0);

  EXPECT_EQ(status, 143);
  EXPECT_NE(err.str().find("before the fit started"), std::string::npos) << err.str();
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(test::exists(dir / "LAM"));
  // Seen after the counting pass, before the run record is begun.
  EXPECT_FALSE(test::exists(dir / "command.txt"));
  EXPECT_FALSE(test::exists(dir / "mu"));
}

// The library's start-up takes a seed, so that a test can fit the same
// model twice: the seed file holds it, and two runs give the same files byte
// for byte (the results do not depend on the thread count or on timing).
TEST(StartupSeed, AGivenSeedGivesTheSameFitTwice) {
  const std::string example = std::string(SPARSEFACTOR_SOURCE_DIR) + "/examples/expression.tsv";
  test::TempDir first, second;
  for (const test::TempDir* dir : {&first, &second}) {
    std::vector<std::string> args = {"sparsefactor", "--y", example, "--out", dir->path, "--nf",
                                     "6"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    std::ostringstream out, err;
    EXPECT_EQ(run_program(static_cast<int>(argv.size()), argv.data(), out, err, 20261221), 0)
        << err.str();
  }
  EXPECT_EQ(test::read_file(first / "seed"), "20261221\n");
  for (const char* name : {"LAM", "Z", "EX", "EXX", "O", "PSI", "mu"}) {
    ASSERT_TRUE(test::exists(first / name)) << name;
    EXPECT_EQ(test::read_file(first / name), test::read_file(second / name)) << name;
  }
}

}  // namespace
}  // namespace sf
