#pragma once

#include <ostream>

#include "model/model_state.hpp"

namespace sf {

// The model state of Y and mu at K components, created only when the state
// and the fit's working buffers fit in this machine's physical memory: a
// larger state would be allocated lazily and the process killed by the system
// while it is filled. A state that does not fit, or whose allocation fails, is
// an input/output RunError that points the user to a smaller --nf.
ModelState create_state_in_memory(Matrix&& Y, Vector&& mu, int K);

// A warning on `err`, before anything is allocated, when the fit of a G x N
// matrix with K components needs more than half of the physical memory (but
// not more than all of it, which create_state_in_memory refuses).
void warn_if_memory_tight(int G, int N, int K, std::ostream& err);

}  // namespace sf
