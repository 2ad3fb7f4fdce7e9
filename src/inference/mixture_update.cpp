#include "inference/mixture_update.hpp"

namespace sf {

void mixture_update(ModelState&) {}

}  // namespace sf
