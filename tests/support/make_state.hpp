#pragma once

#include <cstdint>
#include <vector>

#include "model/model_state.hpp"

namespace sf::test {

// The one state factory of the tests: the program's own starting state for G
// genes, N samples and K components, built by create_model_state with Y and
// mu zero (so LAM and EX are zero, the noise is unit, THETA, DELTA, PHI and
// their factor twins are 1, the weights 0.5 and the log weights log 0.5).
// Tests set what they need on top, or use one of the two fillers below.
ModelState make_state(int G, int N, int K);

// Gives every entry of every matrix and vector (Y, mu and both traces
// included, every trace row) a value of its own: positive, nonzero and
// different from every other entry of the state. Tests use it to see which
// entries a step moved, kept or changed. ETA and ETA_X stay 1.
void fill_distinct_values(ModelState& s);

// Random Y, LAM, EX, noise variances, local variances and rates, component
// parameters, mixture weights and a positive definite LAM_PSI_LAM. A fraction
// of the THETA / THETA_X entries of every component with an odd index is set
// to exactly 0, so the active lists vary between items.
void randomise_state(ModelState& s, std::uint64_t seed, double zero_fraction);

// Every component-indexed object of the state, with the direction in which it
// is indexed by component, so that a test can walk all of them.
enum class ComponentAxis { kRows, kColumns, kRowsAndColumns };

struct ComponentMatrix {
  const char* name;
  Matrix ModelState::*member;
  ComponentAxis axis;
};

struct ComponentVector {
  const char* name;
  Vector ModelState::*member;
};

const std::vector<ComponentMatrix>& component_matrices();
const std::vector<ComponentVector>& component_vectors();

}  // namespace sf::test
