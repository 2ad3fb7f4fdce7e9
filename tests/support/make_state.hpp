#pragma once

#include <vector>

#include "model/model_state.hpp"

namespace sf {
namespace testing {

// A state of G genes, N samples and K components built without random draws.
// Every entry of every matrix and vector (Y, mu and both traces included, all
// 10001 trace rows) holds a value of its own: positive, nonzero and different
// from every other entry of the state. Tests use it to see which entries a
// step moved, kept or changed. ETA and ETA_X are 1.
ModelState make_state(int G, int N, int K);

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

}  // namespace testing
}  // namespace sf
