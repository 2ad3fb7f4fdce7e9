#include "app/wait_policy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace sf {
namespace {

const char* const kOwnProgram = "/proc/self/exe";
const char* const kOwnArguments = "/proc/self/cmdline";
// Names the descriptor that holds the real standard error across the start
// anew; the new start takes it back and removes the variable.
const char* const kSavedStderrVariable = "SPARSEFACTOR_SAVED_STDERR";
constexpr int kFirstSpareDescriptor = 10;

// The arguments of this process as the kernel gave them, NUL-separated.
std::vector<std::string> own_arguments() {
  std::ifstream in(kOwnArguments, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string::size_type from = 0;
  for (auto nul = text.find('\0'); nul != std::string::npos; nul = text.find('\0', from)) {
    args.push_back(text.substr(from, nul - from));
    from = nul + 1;
  }
  return args;
}

// Whether the OpenMP runtime may have something to say about the
// environment: it reads only variables of these prefixes.
bool runtime_variables_set() {
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "OMP_", 4) == 0 || std::strncmp(*e, "GOMP_", 5) == 0) return true;
  return false;
}

// In the new start: standard error back from where the first start kept it.
void take_back_standard_error() {
  const char* saved = std::getenv(kSavedStderrVariable);
  if (saved == nullptr) return;
  const int fd = std::atoi(saved);
  ::unsetenv(kSavedStderrVariable);
  if (fd < kFirstSpareDescriptor || ::fcntl(fd, F_GETFD) < 0) return;
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

}  // namespace

void prefer_sleeping_waits() {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr) {
    take_back_standard_error();
    return;
  }
  const std::vector<std::string> args = own_arguments();
  if (args.empty()) return;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int saved_stderr = -1;
  if (runtime_variables_set()) {
    saved_stderr = ::fcntl(STDERR_FILENO, F_DUPFD, kFirstSpareDescriptor);  // kept across exec
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_stderr < 0 || quiet < 0 ||
        ::setenv(kSavedStderrVariable, std::to_string(saved_stderr).c_str(), 1) != 0 ||
        ::dup2(quiet, STDERR_FILENO) < 0) {
      if (quiet >= 0) ::close(quiet);
      if (saved_stderr >= 0) ::close(saved_stderr);
      ::unsetenv(kSavedStderrVariable);
      return;
    }
    ::close(quiet);
  }
  if (::setenv("OMP_WAIT_POLICY", "passive", 1) == 0) ::execv(kOwnProgram, argv.data());

  // Still here: run on as it is.
  ::unsetenv("OMP_WAIT_POLICY");
  if (saved_stderr >= 0) {
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stderr);
    ::unsetenv(kSavedStderrVariable);
  }
}

}  // namespace sf
