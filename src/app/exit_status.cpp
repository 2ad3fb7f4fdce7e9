/*
 * Maps error kinds and run outcomes to exit statuses; in both switches the last case leaves
 * through the final return.
 */
#include "app/exit_status.hpp"

namespace sf {

int exit_status(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kUsage:
      return kExitUsage;
    case ErrorKind::kInputOutput:
      break;
  }
  return kExitIoFailure;
}

int exit_status(const InferenceOutcome& outcome) {
  switch (outcome.end) {
    case RunEnd::kConverged:
    case RunEnd::kIterationCap:
      // Reaching the iteration cap counts as success, just as convergence does.
      return outcome.report_failed ? kExitIoFailure : kExitOk;
    case RunEnd::kInterrupted:
      return interrupted_status(outcome.signal_number);
    case RunEnd::kWriteFailed:
      return kExitIoFailure;
    case RunEnd::kNonFinite:
      break;
  }
  return kExitNonFinite;
}

}  // namespace sf
