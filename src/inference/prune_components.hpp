#pragma once

#include "model/model_state.hpp"

namespace sf {

// Counts nonzero loadings and factor values per component into
// GENES_IN_LOADING / SAMPLES_IN_FACTOR and row it of their traces, then drops
// every component with no nonzero loading, no nonzero factor value, or a
// PHI / PHI_X that is 0 or NaN, compacting every component-indexed object.
void prune_components(ModelState& s, int it);

}  // namespace sf
