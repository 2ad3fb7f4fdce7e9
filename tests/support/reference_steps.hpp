#pragma once

#include <cstdint>

#include "model/model_state.hpp"

namespace sf::test {

// Straightforward versions of the four update steps: one thread, plain loops,
// the formulas written out literally, every system gathered and scattered
// through the cpy_* helpers. The optimised steps must agree with these.
void reference_factor_update(ModelState& s);
void reference_loading_update(ModelState& s);
void reference_mixture_update(ModelState& s);
void reference_noise_update(ModelState& s);

}  // namespace sf::test
