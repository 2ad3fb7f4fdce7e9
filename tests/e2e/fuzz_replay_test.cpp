// Replays the fuzz seed corpus and every input the fuzzer ever found
// (tests/fuzz/regressions) through the reader, so the normal suite keeps
// checking them without libFuzzer: each must end in a matrix or in the
// reader's error, under the sanitizers too when the suite is built with them.

#include <gtest/gtest.h>

#include "fuzz/read_buffer.hpp"
#include "support/temp_files.hpp"

namespace sf {
namespace {

TEST(FuzzReplay, CorpusAndFoundInputsReadOrFailCleanly) {
  int inputs = 0, refused = 0;
  for (const char* dir : {"corpus", "regressions"}) {
    const std::string path = std::string(SPARSEFACTOR_SOURCE_DIR) + "/tests/fuzz/" + dir;
    for (const std::string& name : test::list_dir(path)) {
      SCOPED_TRACE(name);
      const std::string bytes = test::read_file(path + "/" + name);
      const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
      for (const char sep : {'\t', ' '}) {
        const fuzz::Outcome o = fuzz::read_with_separator(data, bytes.size(), sep);
        EXPECT_TRUE(o == fuzz::Outcome::read || o == fuzz::Outcome::refused);
        refused += o == fuzz::Outcome::refused;
      }
      ++inputs;
    }
  }
  EXPECT_GE(inputs, 12);
  EXPECT_GT(refused, 0);  // the corpus holds malformed files too
}

}  // namespace
}  // namespace sf
