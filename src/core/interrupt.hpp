#pragma once

namespace sf {

// SIGINT and SIGTERM ask the run to stop after the iteration it is in (or
// part-way through it, see allow_abandoning_iteration); the driver then saves
// a result set (none for an abandoned iteration) and reports the signal, which the entry
// point turns into the status 128 + signal. A second signal ends the process
// at once with that status (removing a result file being written).
// SIGXFSZ is ignored, so that a file-size limit shows as a write error.
void install_interrupt_handlers();

// The signal that asked the run to stop, or 0.
int pending_interrupt();

// Marks an interrupt as if `signal_number` had arrived (0 clears it, and an
// abandoned iteration with it).
void request_interrupt(int signal_number);

// The path of the temporary file being written, which a second signal removes
// before the process ends; nullptr when no file is being written. The string
// must stay valid until it is cleared.
void set_file_in_progress(const char* path);

// The start of every line that reports an interrupt.
constexpr const char* kInterruptedBySignal = "sparsefactor: interrupted by signal ";

// Seconds the update loops get to give up an abandoned iteration before the
// process ends without them (one system of many components can take longer).
constexpr unsigned kAbandonGraceSeconds = 1;

// While allowed (the driver allows it when iterations are long), a signal
// abandons the iteration under way instead of letting it finish: the long
// loops of the update steps see iteration_abandoned() and drop the rest of
// their work, and the driver ends without saving the half-updated state.
// `message_tail` is what the driver prints then after kInterruptedBySignal
// and the signal number, a whole line; should the loops not have given up
// within kAbandonGraceSeconds, the process prints that line itself and ends
// with status 128 + signal. The string must stay valid until
// stop_abandoning_iteration().
void allow_abandoning_iteration(const char* message_tail);

// Ends the permission. Should the grace time have run out meanwhile, the
// process is already ending with the message and this call does not return.
void stop_abandoning_iteration();

// Whether a signal has abandoned the iteration under way. Cheap: the loops ask
// once per item or block.
bool iteration_abandoned();

}  // namespace sf
