#include "inference/prune_components.hpp"

namespace sf {

void prune_components(ModelState&, int) {}

}  // namespace sf
