#pragma once

#include <stdexcept>
#include <string>

namespace sf {

// Exit statuses of the program.
constexpr int kExitOk = 0;
constexpr int kExitIoFailure = 1;      // unreadable or malformed input, unwritable output
constexpr int kExitUsage = 2;          // bad command line
constexpr int kExitNonFinite = 3;      // the final result set holds NaN or infinite values
constexpr int kExitInterrupted = 130;  // SIGINT  (128 + 2)
constexpr int kExitTerminated = 143;   // SIGTERM (128 + 15)

// The one error the start-up code throws for a fault the user can cause. It
// is caught once, in main, which prints the message as one line on standard
// error and exits with `status`. The update steps never throw.
struct RunError : std::runtime_error {
  int status;
  RunError(int exit_status, const std::string& message)
      : std::runtime_error(message), status(exit_status) {}
};

inline RunError usage_error(const std::string& message) { return RunError(kExitUsage, message); }
inline RunError io_error(const std::string& message) { return RunError(kExitIoFailure, message); }

}  // namespace sf
