#pragma once

#include "model/model_state.hpp"

namespace sf {

// Loading side of the shrinkage hierarchy: the factor-side algebra with genes
// in place of samples, columns of LAM in place of rows of EX, Z in place of O.
void update_loading_scales(ModelState& s);
void update_loading_locals(ModelState& s);

}  // namespace sf
