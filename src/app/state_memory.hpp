#pragma once

#include "model/model_state.hpp"

namespace sf {

// The model state of Y and mu at K components, created only when the state
// and the fit's working buffers fit in this machine's physical memory: a
// larger state would be allocated lazily and the process killed by the system
// while it is filled. A state that does not fit, or whose allocation fails, is
// an input/output RunError that points the user to a smaller --nf.
ModelState create_state_in_memory(Matrix&& Y, Vector&& mu, int K);

}  // namespace sf
