#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "model/model_state.hpp"

namespace sf {

// One iteration's update steps, in their fixed order, for iteration `it`.
using IterationSteps = std::function<void(ModelState&, int it)>;

// The nine update steps of one iteration in the model's order.
void run_update_steps(ModelState& s, int it);

// The warning when every component was removed, with advice that fits the
// data's scale (the median gene variance of the centred Y): scale the genes
// when they are far from unit variance, otherwise keep fewer, more variable
// genes. One line without its line end.
std::string no_components_advice(double median_gene_variance);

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
  int signal_number = 0;  // the signal that asked to stop, with RunEnd::kInterrupted
};

// Runs iterations 0 .. 10000 of `steps` on the state: the progress report every
// 10 iterations on `report`, from iteration 200 on the stability test, a
// snapshot every 200 iterations and the stop decision. Returns how the run
// ended; warnings and errors go to `err`. A signal lets the iteration under
// way finish and saves its state as a set, unless the iteration takes more
// than a second longer: then the process ends during the iteration
// (core/interrupt.hpp) and nothing of it is saved.
InferenceOutcome run_inference(ModelState& s, const std::string& out_dir, std::ostream& report,
                               std::ostream& err, const IterationSteps& steps = run_update_steps);

}  // namespace sf
