#pragma once

#include "model/model_state.hpp"

namespace sf {

// New EX (posterior means, one small system per sample over its active
// components) and EXX rebuilt from zero; LAM_PSI_Y = LAM^T * PSI_INV * Y.
void factor_update(ModelState& s);

}  // namespace sf
