#pragma once

#include <string_view>

namespace sf {

// How the program answers SIGINT, SIGTERM and SIGHUP (a closed terminal).
//
// The first signal is recorded: the program looks at pending_interrupt()
// where it can stop in order (after an iteration, between the steps of the
// start-up), saves what it can and ends with the status 128 + signal.
// While the program is in a stage with a deadline (an iteration, the reading
// of the input), the first signal also starts a timer of kStopDeadlineSeconds;
// should the program not have left that stage by then, the process writes
// the stage's line on standard error, removes the file being written and the
// lock file, and ends with 128 + signal. A second signal ends it at once in
// the same way. Nothing is written during a stage with a deadline, so the
// numerical loops never look at the flag.
//
// SIGPIPE is ignored, so that a closed standard output shows as a write error
// (the report is dropped, the fit goes on), and SIGXFSZ too, so that a
// file-size limit shows as a write error.
void install_interrupt_handlers();

// The exit status of a run ended by signal S: 128 + S, as a shell reports it.
constexpr int kExitSignalBase = 128;
constexpr int interrupted_status(int signal_number) { return kExitSignalBase + signal_number; }

// The signal that asked the run to stop, or 0.
int pending_interrupt();

// Marks an interrupt as if `signal_number` had arrived (0 clears it). Without
// the handlers installed (in the unit tests) no deadline is started.
void request_interrupt(int signal_number);

// Seconds the program gets after the first signal to leave a stage with a
// deadline, before the process ends without it.
constexpr int kStopDeadlineSeconds = 1;

// The start of every line that reports an interrupt.
constexpr const char* kInterruptedBySignal = "sparsefactor: interrupted by signal ";

// Enters the next stage of the run: `line_tail` is what the process writes,
// after kInterruptedBySignal and the signal number, when a signal ends it on
// its own (a whole line, copied); `deadline` says whether a first signal
// starts the deadline. With a signal already pending, entering a stage with a
// deadline starts it; leaving it stops the timer.
void enter_stop_stage(std::string_view line_tail, bool deadline);

// The line tail of the current stage (for tests).
std::string_view stop_stage_line();

// The path of the temporary file being written, which a signal that ends the
// process removes first; nullptr when no file is being written. The string
// must stay valid until it is cleared.
void set_file_in_progress(const char* path);

// The lock file of the run, removed when a signal ends the process (copied;
// an empty path clears it).
void set_lock_file(std::string_view path);

}  // namespace sf
