// The run's own OpenMP wait policy: sleeping waits unless the user chose one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/run_binary.hpp"
#include "support/temp_files.hpp"

namespace sf {
namespace {

// The dynamic loader of this platform, for a start through it as on a
// file system mounted noexec.
const char* const kLoader = "/lib64/ld-linux-x86-64.so.2";

// The environment the running program was started with, as it is seen while
// its first progress report is held on a full pipe (so that the run cannot
// end before it is read); started directly or through the loader.
std::string environment_of_run(bool through_loader = false) {
  test::TempDir work;
  const std::string example = std::string(SPARSEFACTOR_SOURCE_DIR) + "/examples/expression.tsv";
  std::vector<std::string> args = {"--y", example, "--out", work.path, "--nf", "6"};
  if (through_loader) args.insert(args.begin(), SPARSEFACTOR_BINARY);
  test::FullPipe pipe;
  const test::Child child = test::start_on_full_pipe(
      pipe, through_loader ? kLoader : SPARSEFACTOR_BINARY, args, work.path);
  std::string environ;
  if (test::wait_until_in(child.pid, test::kWriteSyscall, "0x1")) {
    std::ifstream in("/proc/" + std::to_string(child.pid) + "/environ");
    environ.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    for (char& c : environ)
      if (c == '\0') c = '\n';
  } else {
    ADD_FAILURE() << "the run was never held at its first report";
  }
  std::thread reader([&] { pipe.drain(); });
  const auto result = test::finish_binary(child);
  reader.join();
  EXPECT_EQ(result.status, 0) << result.err;
  return "\n" + environ;
}

TEST(WaitPolicy, SleepingUnlessTheUserChoseOne) {
  if (!test::syscall_file_readable()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
  const char* saved = std::getenv("OMP_WAIT_POLICY");
  const std::string kept = saved ? saved : "";
  ::unsetenv("OMP_WAIT_POLICY");
  if (std::getenv("GOMP_SPINCOUNT") == nullptr) {
    EXPECT_NE(environment_of_run().find("\nOMP_WAIT_POLICY=passive\n"), std::string::npos);
  }
  if (std::getenv("GOMP_SPINCOUNT") == nullptr && ::access(kLoader, X_OK) == 0) {
    EXPECT_NE(environment_of_run(true).find("\nOMP_WAIT_POLICY=passive\n"), std::string::npos)
        << "started anew through the loader as well";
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

// The OpenMP runtime's own message about a bad variable comes from the first
// start; the start anew for the wait policy does not repeat it.
TEST(WaitPolicy, RuntimeMessagesAboutTheEnvironmentAppearOnce) {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr)
    GTEST_SKIP() << "a wait policy is set in this environment: no start anew to test";
  test::TempDir work;
  const char* saved = std::getenv("OMP_NUM_THREADS");
  const std::string kept = saved ? saved : "";
  ::setenv("OMP_NUM_THREADS", "many", 1);
  for (const bool through_loader : {false, true}) {
    if (through_loader && ::access(kLoader, X_OK) != 0) continue;
    SCOPED_TRACE(through_loader ? "through the loader" : "directly");
    std::vector<std::string> args = {"--version"};
    if (through_loader) args.insert(args.begin(), SPARSEFACTOR_BINARY);
    const auto r =
        test::run_binary(through_loader ? kLoader : SPARSEFACTOR_BINARY, args, work.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("sparsefactor ", 0), 0u) << r.out;
    const auto first = r.err.find("OMP_NUM_THREADS");
    EXPECT_NE(first, std::string::npos) << "the runtime says nothing here? " << r.err;
    EXPECT_EQ(first, r.err.rfind("OMP_NUM_THREADS")) << r.err;
  }
  if (saved)
    ::setenv("OMP_NUM_THREADS", kept.c_str(), 1);
  else
    ::unsetenv("OMP_NUM_THREADS");
}

}  // namespace
}  // namespace sf
