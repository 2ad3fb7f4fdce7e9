// The run's own OpenMP wait policy: sleeping waits unless the user chose one.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/run_binary.hpp"
#include "support/temp_files.hpp"

namespace sf {
namespace {

// The environment the running program was started with, as it is seen once
// its first progress report is out.
std::string environment_of_run() {
  test::TempDir work;
  const std::string example = std::string(SPARSEFACTOR_SOURCE_DIR) + "/examples/expression.tsv";
  const test::Child child = test::start_binary(
      SPARSEFACTOR_BINARY, {"--y", example, "--out", work.path, "--nf", "6"}, work.path);
  std::string environ;
  const auto result = test::finish_binary(child, [&](const std::string& out) {
    if (!environ.empty() || out.find("Iteration") == std::string::npos) return;
    std::ifstream in("/proc/" + std::to_string(child.pid) + "/environ");
    environ.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    for (char& c : environ)
      if (c == '\0') c = '\n';
  });
  EXPECT_EQ(result.status, 0) << result.err;
  return "\n" + environ;
}

TEST(WaitPolicy, SleepingUnlessTheUserChoseOne) {
  const char* saved = std::getenv("OMP_WAIT_POLICY");
  const std::string kept = saved ? saved : "";
  ::unsetenv("OMP_WAIT_POLICY");
  if (std::getenv("GOMP_SPINCOUNT") == nullptr) {
    EXPECT_NE(environment_of_run().find("\nOMP_WAIT_POLICY=passive\n"), std::string::npos);
  }
  ::setenv("OMP_WAIT_POLICY", "active", 1);
  const std::string chosen = environment_of_run();
  EXPECT_NE(chosen.find("\nOMP_WAIT_POLICY=active\n"), std::string::npos);
  EXPECT_EQ(chosen.find("passive"), std::string::npos);
  if (saved)
    ::setenv("OMP_WAIT_POLICY", kept.c_str(), 1);
  else
    ::unsetenv("OMP_WAIT_POLICY");
}

}  // namespace
}  // namespace sf
