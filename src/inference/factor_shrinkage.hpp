#pragma once

#include "model/model_state.hpp"

namespace sf {

// Factor side of the shrinkage hierarchy.
// Scale step: ETA_X, then every TAU_X(k), then every PHI_X(k) (floored at 1e-10).
// Runs first in an iteration, with K as it was at the start of the iteration.
void update_factor_scales(ModelState& s);
// Local step: DELTA_X, then THETA_X; a THETA_X entry of exactly 0 switches the
// factor entry off for good. Runs after prune_components.
void update_factor_locals(ModelState& s);

}  // namespace sf
