#include "app/state_memory.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "core/errors.hpp"

namespace sf {
namespace {

TEST(StateMemory, ImpossibleSizeIsAnIoErrorNotACrash) {
  try {
    create_state_in_memory(Matrix::Zero(3, 2), Vector::Zero(3), INT_MAX);
    FAIL() << "expected an allocation failure";
  } catch (const RunError& e) {
    EXPECT_EQ(e.kind, ErrorKind::kInputOutput);
    const std::string msg = e.what();
    EXPECT_NE(msg.find("cannot allocate the model state for G = 3, N = 2, K = 2147483647"),
              std::string::npos)
        << msg;
    EXPECT_NE(msg.find(" MB with the fit's working buffers, more than this machine's memory); "
                       "a smaller --nf needs less"),
              std::string::npos)
        << msg;
  }
}

TEST(StateMemory, StateThatFitsIsCreated) {
  const ModelState s = create_state_in_memory(Matrix::Ones(3, 2), Vector::Zero(3), 2);
  EXPECT_EQ(s.K, 2);
  EXPECT_EQ(s.Y, Matrix::Ones(3, 2));
  EXPECT_EQ(s.LAM.rows(), 3);
}

}  // namespace
}  // namespace sf
