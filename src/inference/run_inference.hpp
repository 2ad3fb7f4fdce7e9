#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "inference/thread_tuner.hpp"
#include "model/model_state.hpp"

namespace sf {

// One iteration's update steps, in their fixed order, for iteration `it`.
using IterationSteps = std::function<void(ModelState&, int it)>;

// The nine update steps of one iteration in the model's order.
void run_update_steps(ModelState& s, int it);

// How a run of the driver ended.
enum class RunEnd {
  kConverged,     // the stop rule fired and the final result set was written, all finite
  kIterationCap,  // the cap was reached; the last snapshot is the result, all finite
  kInterrupted,   // a signal asked to stop; the iteration's result set was saved (or tried)
  kWriteFailed,   // the stop rule fired but a file of the final result set was not written
  kNonFinite,     // the final result set, or at the cap the last snapshot, holds NaN or inf
};

struct InferenceOutcome {
  RunEnd end = RunEnd::kConverged;
  int signal_number = 0;        // the signal that asked to stop, with RunEnd::kInterrupted
  bool report_failed = false;   // the report could not be written, other than to a closed reader
};

// Seconds of a steady clock from a fixed origin.
using SecondsClock = std::function<double()>;

// The steady clock of the machine.
double steady_seconds();

// What the driver gets from the process around it.
struct DriverSetup {
  ThreadTuner tuner = make_thread_tuner(1, true);  // the threads of every iteration
  SecondsClock clock = steady_seconds;             // times the iterations and the progress line
  bool progress_line = false;                      // `err` is a terminal: keep a progress line
};

// Runs iterations 0 .. 10000 of `steps` on the state: the progress report every
// 10 iterations on `report` (standard output), from iteration 200 on the
// stability test, a snapshot every 200 iterations and the stop decision.
// Returns how the run ended; warnings and errors go to `err`. A signal lets
// the iteration under way finish and saves its state as a set, unless the
// iteration takes more than a second longer: then the process ends during
// the iteration (core/interrupt.hpp) and nothing of it is saved. A report
// that cannot be written is said once on `err` and dropped from then on; the
// fit goes on.
InferenceOutcome run_inference(ModelState& s, const std::string& out_dir, std::ostream& report,
                               std::ostream& err, DriverSetup setup,
                               const IterationSteps& steps = run_update_steps);

// The same with a DriverSetup{}: the OpenMP default thread count, no progress line.
InferenceOutcome run_inference(ModelState& s, const std::string& out_dir, std::ostream& report,
                               std::ostream& err, const IterationSteps& steps = run_update_steps);

}  // namespace sf
