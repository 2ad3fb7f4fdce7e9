#include "model/model_state.hpp"

namespace sf {

ModelState create_model_state(Matrix&&, Vector&&, int) { return {}; }
void init_random_start(ModelState&, std::int64_t) {}
ModelState init_model_state(int, int, int, Matrix&&, Vector&&, std::int64_t) { return {}; }
std::int64_t compute_seed() { return 0; }

}  // namespace sf
