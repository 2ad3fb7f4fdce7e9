#include "inference/run_inference.hpp"

#include <ostream>
#include <string>
#include <vector>

#include "inference/factor_shrinkage.hpp"
#include "inference/factor_update.hpp"
#include "inference/loading_shrinkage.hpp"
#include "inference/loading_update.hpp"
#include "inference/mixture_update.hpp"
#include "inference/noise_update.hpp"
#include "inference/prune_components.hpp"
#include "io/errors.hpp"
#include "io/matrix_text.hpp"
#include "io/result_writer.hpp"
#include "model/constants.hpp"

namespace sf {

void run_update_steps(ModelState& s, int it) {
  update_factor_scales(s);
  update_loading_scales(s);
  prune_components(s, it);
  update_factor_locals(s);
  update_loading_locals(s);
  factor_update(s);
  loading_update(s);
  mixture_update(s);
  noise_update(s);
}

namespace {

const std::string kIterationLabel = "Iteration" + std::string(63, '.') + " ";
const std::string kComponentsLabel = "Number of components" + std::string(49, '.') + " ";

void write_report(std::ostream& report, const ModelState& s, int it) {
  report << kIterationLabel << it << '\n';
  report << kComponentsLabel << s.K << '\n';
  report << "Number of genes in each loading \n";
  write_matrix_text(report, s.GENES_IN_LOADING.transpose());
  report << '\n';
  report << "Number of samples in each factor \n";
  write_matrix_text(report, s.SAMPLES_IN_FACTOR.transpose());
  report << '\n';
  report.flush();
}

// Number of components whose count on one side did not fall over the last
// kStabilityDistance iterations. A NaN difference does not count as stable.
double stable_components(const Matrix& trace, int it, int K) {
  double stable = 0.0;
  for (int k = 0; k < K; ++k) {
    const double d = trace(it, k) - trace(it - kStabilityDistance, k);
    if (kStableDifference < d) stable += 1.0;
  }
  return stable;
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

int run_inference(ModelState& s, const std::string& out_dir, std::ostream& report,
                  std::ostream& err, const IterationSteps& steps) {
  for (int it = 0; it < kMaxIterations; ++it) {
    steps(s, it);
    if (it % kReportPeriod == 0) write_report(report, s, it);
    if (it < kStabilityDistance) continue;

    const double stable_loadings = stable_components(s.GENES_IN_LOADING_TRACE, it, s.K);
    const double stable_factors = stable_components(s.SAMPLES_IN_FACTOR_TRACE, it, s.K);

    if (it % kSnapshotPeriod == 0) {
      const auto failed = write_result_set(s, out_dir, "_" + std::to_string(it));
      if (!failed.empty())
        err << "sparsefactor: warning: could not write the snapshot files " << join(failed)
            << "; the run goes on\n";
    }

    const double K = static_cast<double>(s.K);
    if (stable_loadings == K && stable_factors == K) {
      const auto failed = write_result_set(s, out_dir, "");
      if (!failed.empty()) {
        err << "sparsefactor: error: could not write the result files " << join(failed) << '\n';
        return kExitIoFailure;
      }
      return kExitOk;
    }
  }
  err << "sparsefactor: stopped at the iteration cap of " << kMaxIterations
      << " iterations without meeting the stop rule; the snapshot files with the suffix _"
      << (kMaxIterations - 1) << " in " << out_dir << " hold the last results\n";
  return kExitOk;
}

}  // namespace sf
