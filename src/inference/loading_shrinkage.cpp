#include "inference/loading_shrinkage.hpp"

namespace sf {

void update_loading_scales(ModelState&) {}
void update_loading_locals(ModelState&) {}

}  // namespace sf
