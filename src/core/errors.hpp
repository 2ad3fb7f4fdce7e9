#pragma once

#include <stdexcept>
#include <string>

namespace sf {

// The kinds of fault a user can cause. Only the entry point turns a kind into
// an exit status.
enum class ErrorKind {
  kUsage,        // a bad command line
  kInputOutput,  // unreadable or malformed input, unwritable output, too little memory
};

// The one error the start-up code throws for a fault the user can cause. It
// is caught once, in the start-up sequence, which prints the message as one
// line on standard error and ends with the status of its kind. The update
// steps never throw.
struct RunError : std::runtime_error {
  ErrorKind kind;
  RunError(ErrorKind error_kind, const std::string& message)
      : std::runtime_error(message), kind(error_kind) {}
};

inline RunError usage_error(const std::string& message) {
  return RunError(ErrorKind::kUsage, message);
}
inline RunError io_error(const std::string& message) {
  return RunError(ErrorKind::kInputOutput, message);
}

}  // namespace sf
