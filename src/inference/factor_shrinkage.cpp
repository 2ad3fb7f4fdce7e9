#include "inference/factor_shrinkage.hpp"

namespace sf {

void update_factor_scales(ModelState&) {}
void update_factor_locals(ModelState&) {}

}  // namespace sf
