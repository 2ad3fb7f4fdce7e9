#pragma once

#include <map>
#include <string>

#include "model/model_state.hpp"

namespace sf::test {

// Entry-wise bounds, by member name, on how far any correct evaluation of a
// step may lie from the reference's, given the same state to start from: the
// rounding of both, derived from the arithmetic of the step (see
// reference_steps.cpp). A member the step writes has a bound matrix of its
// own shape; a member without one must come out identical. An entry whose
// bound is +infinity cannot be checked (a system too badly conditioned for
// the bound to mean anything).
struct StepBounds {
  std::map<std::string, Matrix> of;
  int unchecked_items = 0;  // systems whose bound is infinite
};

// Straightforward versions of the four update steps: one thread, plain loops,
// the formulas written out literally, every system gathered and scattered
// through the cpy_* helpers and inverted by Cholesky (the .cpp says why not
// LU). The optimised steps must agree with these. With `bounds` given, each
// also fills in the bounds of what it wrote.
void reference_factor_update(ModelState& s, StepBounds* bounds = nullptr);
void reference_loading_update(ModelState& s, StepBounds* bounds = nullptr);
void reference_mixture_update(ModelState& s, StepBounds* bounds = nullptr);
void reference_noise_update(ModelState& s, StepBounds* bounds = nullptr);

}  // namespace sf::test
