/*
 * Checks that a model state too large for memory ends in an input/output error that names the
 * sizes, and that a small one is created.
 */
#include "app/state_memory.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "core/errors.hpp"
#include "support/expect_error.hpp"

namespace sf {
namespace {

TEST(StateMemory, ImpossibleSizeIsAnIoErrorNotACrash) {
  // At this K a single K x K matrix of doubles takes about 2^65 bytes, more than a 64-bit size can
  // count.
  const auto create = [] { create_state_in_memory(Matrix::Zero(3, 2), Vector::Zero(3), INT_MAX); };
  EXPECT_TRUE(test::fails_with(ErrorKind::kInputOutput,
                               "cannot allocate the model state for G = 3, N = 2, K = 2147483647",
                               create));
  EXPECT_TRUE(test::fails_with(
      ErrorKind::kInputOutput,
      " MB with the fit's working buffers, more than this machine's memory); a smaller --nf "
      "needs less",
      create));
}

TEST(StateMemory, StateThatFitsIsCreated) {
  const ModelState s = create_state_in_memory(Matrix::Ones(3, 2), Vector::Zero(3), 2);
  EXPECT_EQ(s.K, 2);
  EXPECT_EQ(s.Y, Matrix::Ones(3, 2));
  EXPECT_EQ(s.LAM.rows(), 3);
}

}  // namespace
}  // namespace sf
