// libFuzzer entry: every input must end in a parsed matrix or in the reader's
// one-line error, never in a crash, a hang or a sanitizer report.

#include <cstddef>
#include <cstdint>

#include "fuzz/read_buffer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sf::fuzz::read_expression_buffer(data, size);
  return 0;
}
