#include "inference/factor_update.hpp"

namespace sf {

void factor_update(ModelState&) {}

}  // namespace sf
