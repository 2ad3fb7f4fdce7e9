#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/errors.hpp"
#include "io/expression_reader.hpp"
#include "support/expect_error.hpp"

namespace sf {
namespace {

// Lines and fields are counted in 64 bits; a count beyond the 32-bit G or N
// is refused by name instead of wrapping around.
TEST(ExpressionDimension, CountsBeyondThirtyTwoBitsAreRefused) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(checked_dimension(0, "lines", "genes", "y.txt"), 0);
  EXPECT_EQ(checked_dimension(kMax, "lines", "genes", "y.txt"), kMax);
  for (const std::int64_t count : {kMax + 1, std::int64_t{1} << 32, std::int64_t{5} << 40}) {
    EXPECT_TRUE(test::fails_with(ErrorKind::kInputOutput,
                                 "expression file 'y.txt' has " + std::to_string(count) +
                                     " lines, more than the 2147483647 genes this program can hold",
                                 [&] { checked_dimension(count, "lines", "genes", "y.txt"); }));
  }
}

}  // namespace
}  // namespace sf
