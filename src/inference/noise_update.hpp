#pragma once

#include "model/model_state.hpp"

namespace sf {

// Gene-wise noise variances PSI from the expected residual sum of squares,
// then PSI_INV = 1 / PSI.
void noise_update(ModelState& s);

}  // namespace sf
