#include "io/result_writer.hpp"

namespace sf {

std::vector<std::string> write_result_set(const ModelState&, const std::string&, const std::string&) {
  return {};
}

}  // namespace sf
