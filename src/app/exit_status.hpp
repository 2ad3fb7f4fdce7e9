#pragma once

#include "core/errors.hpp"
#include "core/interrupt.hpp"  // interrupted_status: a run stopped by signal S ends with 128 + S
#include "inference/run_inference.hpp"

namespace sf {

// Exit statuses of the program.
constexpr int kExitOk = 0;
constexpr int kExitIoFailure = 1;  // unreadable or malformed input, unwritable output
constexpr int kExitUsage = 2;      // bad command line
constexpr int kExitNonFinite = 3;  // the result set holds NaN or infinite values

// The status of a run that stopped on an error of this kind.
int exit_status(ErrorKind kind);

// The status of a run that ended in the driver with this outcome; a fit that
// ended well but could not write its report to standard output (other than
// to a reader that went away) ends with the I/O failure status.
int exit_status(const InferenceOutcome& outcome);

}  // namespace sf
