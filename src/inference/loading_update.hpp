#pragma once

#include "model/model_state.hpp"

namespace sf {

// New LAM (posterior means, one small system per gene over its active
// components) and LAM_PSI_LAM rebuilt from zero; PSI_Y_EX = PSI_INV * Y * EX^T.
void loading_update(ModelState& s);

}  // namespace sf
