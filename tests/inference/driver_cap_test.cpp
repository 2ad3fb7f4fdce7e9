#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "core/constants.hpp"
#include "inference/run_inference.hpp"
#include "support/temp_files.hpp"

namespace sf {
namespace {

// At the iteration cap there is no final set: the last snapshot is the
// result, so a NaN in it must end the run as non-finite, not as a plain cap.
TEST(DriverCap, NonFiniteLastSnapshotEndsAsNonFinite) {
  ModelState s;
  s.G = 2;
  s.N = 2;
  s.K = 1;
  s.LAM = Matrix::Constant(2, 1, 0.5);
  s.EX = Matrix::Constant(1, 2, 0.25);
  s.EXX = Matrix::Identity(1, 1);
  s.Z = Matrix::Constant(2, 1, 0.5);
  s.O = Matrix::Constant(2, 1, 0.5);
  s.PSI = Vector::Ones(2);
  s.GENES_IN_LOADING = Vector::Constant(1, 2);
  s.SAMPLES_IN_FACTOR = Vector::Constant(1, 2);
  s.GENES_IN_LOADING_TRACE = Matrix::Zero(kTraceRows, 1);
  s.SAMPLES_IN_FACTOR_TRACE = Matrix::Zero(kTraceRows, 1);
  // Counts that keep falling never meet the stop rule; PSI turns NaN late.
  const IterationSteps steps = [](ModelState& st, int it) {
    st.GENES_IN_LOADING_TRACE(it, 0) = st.SAMPLES_IN_FACTOR_TRACE(it, 0) = -it;
    if (it == kMaxIterations - 2) st.PSI(1) = std::nan("");
  };
  test::TempDir dir;
  std::ostringstream report, err;
  EXPECT_EQ(run_inference(s, dir.path, report, err, steps).end, RunEnd::kNonFinite);
  EXPECT_NE(err.str().find("PSI_10000 hold non-finite values (first: PSI(1,0) = nan)"),
            std::string::npos)
      << err.str();
  EXPECT_NE(err.str().find("the last snapshot (suffix _10000) holds non-finite values"),
            std::string::npos);
}

}  // namespace
}  // namespace sf
