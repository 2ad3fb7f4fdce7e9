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

// A state with every member the four steps touch at its proper shape:
// Y, LAM, EX zero; unit noise; THETA, DELTA, PHI (and the factor twins) 1;
// weights 0.5, log weights and log proportions log 0.5; K x K moments zero.
ModelState make_update_state(int G, int N, int K);

// Random Y, LAM, EX, noise variances, local variances and rates, component
// parameters, mixture weights and a positive definite LAM_PSI_LAM. A fraction
// of the THETA / THETA_X entries of every component with an odd index is set
// to exactly 0, so the active lists vary between items.
void randomise_update_state(ModelState& s, std::uint64_t seed, double zero_fraction);

}  // namespace sf::test
