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

// Runs iterations 0 .. 10000 of `steps` on the state: the progress report every
// 10 iterations on `report`, from iteration 200 on the stability test, a
// snapshot every 200 iterations and the stop decision. Returns the exit status
// of the run; warnings and errors go to `err`. A signal lets a quick iteration
// finish and saves it; it abandons a long one part-way and saves nothing.
int run_inference(ModelState& s, const std::string& out_dir, std::ostream& report,
                  std::ostream& err, const IterationSteps& steps = run_update_steps);

}  // namespace sf
