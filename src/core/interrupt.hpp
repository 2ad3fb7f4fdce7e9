#pragma once

namespace sf {

// SIGINT and SIGTERM ask the run to stop after the iteration it is in; the
// driver then saves a result set and reports the signal, which the entry
// point turns into the status 128 + signal. A second signal ends the process
// at once with that status (removing a result file being written).
// SIGXFSZ is ignored, so that a file-size limit shows as a write error.
void install_interrupt_handlers();

// The signal that asked the run to stop, or 0.
int pending_interrupt();

// Marks an interrupt as if `signal_number` had arrived (0 clears it).
void request_interrupt(int signal_number);

// The path of the temporary file being written, which a second signal removes
// before the process ends; nullptr when no file is being written. The string
// must stay valid until it is cleared.
void set_file_in_progress(const char* path);

}  // namespace sf
