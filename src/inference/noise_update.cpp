#include "inference/noise_update.hpp"

namespace sf {

void noise_update(ModelState&) {}

}  // namespace sf
