#include "inference/loading_update.hpp"

namespace sf {

void loading_update(ModelState&) {}

}  // namespace sf
