#include "inference/run_inference.hpp"

namespace sf {

void run_update_steps(ModelState&, int) {}
int run_inference(ModelState&, const std::string&, std::ostream&, std::ostream&, const IterationSteps&) { return 0; }

}  // namespace sf
