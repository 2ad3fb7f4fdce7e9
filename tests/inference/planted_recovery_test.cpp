// The whole model on the bundled example: a fit from a fixed seed must find
// the three planted biclusters and stop by its own stop rule.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "core/errors.hpp"
#include "inference/run_inference.hpp"
#include "io/expression_reader.hpp"
#include "model/centring.hpp"
#include "model/model_state.hpp"
#include "support/read_expression.hpp"
#include "support/temp_files.hpp"

namespace sf {
namespace {

Matrix read_matrix(const std::string& path) { return test::read_expression(path).Y; }

double abs_correlation(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
  const Eigen::VectorXd x = a.array() - a.mean(), y = b.array() - b.mean();
  const double d = x.norm() * y.norm();
  return d > 0 ? std::abs(x.dot(y)) / d : 0.0;
}

// For every planted column, the best absolute correlation with a fitted column.
std::vector<double> best_matches(const Matrix& planted, const Matrix& fitted) {
  std::vector<double> best;
  for (Index p = 0; p < planted.cols(); ++p) {
    double b = 0;
    for (Index f = 0; f < fitted.cols(); ++f)
      b = std::max(b, abs_correlation(planted.col(p), fitted.col(f)));
    best.push_back(b);
  }
  return best;
}

// Another processor rounds differently (vector width, fused multiply-add),
// so its fit takes another path from the same seed. The fit is checked on
// that account too: once as it runs here, and once with every loading and
// factor value moved by a relative kNudge, in a pseudo-random direction,
// after every iteration. kNudge is about a million units in the last place,
// far more than a different order of summation or a fused multiply-add
// changes in one iteration (a few units per operation), so a fit that
// recovers the biclusters both ways does not do so by luck of this machine's
// rounding. Measured on 26 seeds with nudges from 1e-14 to 1e-10: the same
// components, iteration counts and correlations (to 3 digits) every time.
constexpr double kNudge = 1e-10;

void nudge(Matrix& m, std::mt19937_64& rng) {
  for (double& v : m.reshaped()) v *= 1.0 + ((rng() & 1) ? kNudge : -kNudge);
}

TEST(PlantedRecovery, BundledExampleFindsEveryPlantedBicluster) {
  const std::string examples = std::string(SPARSEFACTOR_SOURCE_DIR) + "/examples/";
  Matrix Y = read_matrix(examples + "expression.tsv");
  const Matrix loadings = read_matrix(examples + "planted_loadings.tsv");
  const Matrix factors = read_matrix(examples + "planted_factors.tsv");
  Vector mu = centre_rows(Y);
  const int G = int(Y.rows()), N = int(Y.cols());

  for (const std::int64_t seed : {1, 20240517, -987654321}) {
    for (const bool nudged : {false, true}) {
      SCOPED_TRACE(std::to_string(seed) + (nudged ? ", nudged" : ""));
      ModelState s = init_model_state(G, N, 10, Matrix(Y), Vector(mu), seed);
      const test::TempDir dir;
      std::ostringstream report, err;
      std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
      int last_it = -1;
      const InferenceOutcome outcome =
          run_inference(s, dir.path, report, err, [&](ModelState& st, int it) {
            run_update_steps(st, it);
            if (nudged) {
              nudge(st.LAM, rng);  // exact zeros stay zero
              nudge(st.EX, rng);
            }
            last_it = it;
          });

      EXPECT_EQ(outcome.end, RunEnd::kConverged) << err.str();
      EXPECT_LT(last_it, 1000) << "the stop rule fires well before the cap";
      EXPECT_GE(s.K, 3);
      // 0.9: the planted biclusters are found with correlations of 0.93-0.998
      // (0.93 is one seed's factor row that also takes a few samples of
      // another bicluster); seeds on which a bicluster was split or merged gave
      // 0.79-0.89.
      for (double c : best_matches(loadings, s.LAM)) EXPECT_GT(c, 0.9);
      for (double c : best_matches(factors.transpose(), s.EX.transpose())) EXPECT_GT(c, 0.9);
    }
  }
}

}  // namespace
}  // namespace sf
