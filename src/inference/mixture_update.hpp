#pragma once

#include "model/model_state.hpp"

namespace sf {

// Sparse/dense weights O (factor side, first) and Z (loading side) with their
// log weights LOGO/LOGZ and log proportions LOGPI_O/LOGPI_Z.
void mixture_update(ModelState& s);

}  // namespace sf
