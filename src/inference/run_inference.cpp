#include "inference/run_inference.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cmath>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/constants.hpp"
#include "core/interrupt.hpp"
#include "inference/factor_shrinkage.hpp"
#include "inference/factor_update.hpp"
#include "inference/loading_shrinkage.hpp"
#include "inference/loading_update.hpp"
#include "inference/mixture_update.hpp"
#include "inference/noise_update.hpp"
#include "inference/progress_line.hpp"
#include "inference/prune_components.hpp"
#include "inference/thread_tuner.hpp"
#include "io/matrix_text.hpp"
#include "io/result_writer.hpp"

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

// Whether the report still reaches standard output.
struct ReportState {
  bool lost = false;    // dropped from here on
  bool failed = false;  // lost other than to a closed reader
};

void write_report(std::ostream& report, const ModelState& s, int it, ReportState& state,
                  std::ostream& err) {
  if (state.lost) return;
  errno = 0;
  report << kIterationLabel << it << '\n';
  report << kComponentsLabel << s.K << '\n';
  report << "Number of genes in each loading \n";
  write_matrix_text(report, s.GENES_IN_LOADING.transpose());
  report << '\n';
  report << "Number of samples in each factor \n";
  write_matrix_text(report, s.SAMPLES_IN_FACTOR.transpose());
  report << '\n';
  report.flush();
  if (report) return;
  // A reader that went away (`| head`) wanted no more; any other failure (a
  // full disk) loses what the user asked for, and the run ends as failed.
  const int reason = errno;
  state.lost = true;
  state.failed = reason != EPIPE;
  if (state.failed)
    err << "sparsefactor: error: cannot write the progress report to standard output ("
        << (reason != 0 ? std::strerror(reason) : "stream error")
        << "); the fit goes on and writes its results, but the run ends as failed\n";
  else
    err << "sparsefactor: warning: standard output was closed by its reader ("
        << std::strerror(reason) << "); the progress report is dropped from here on, and the fit "
        << "goes on\n";
}

// Number of components whose count on one side did not fall over the last
// kStabilityDistance iterations. A NaN difference does not count as stable.
double stable_components(const Matrix& trace, int it, int K) {
  double stable = 0.0;
  for (int k = 0; k < K; ++k) {
    const double d = trace(trace_row(it), k) - trace(trace_row(it - kStabilityDistance), k);
    if (kStableDifference < d) stable += 1.0;
  }
  return stable;
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Names of the result files (with `suffix`) that hold NaN or infinite values,
// and the first such entry, e.g. "LAM(3,1) = nan".
std::vector<std::string> non_finite_files(const ModelState& s, const std::string& suffix,
                                          std::string* first_entry) {
  std::vector<std::string> files;
  for (const ResultMember& m : result_members(s)) {
    const auto& a = m.matrix;
    if (a.allFinite()) continue;
    if (files.empty()) {
      Index i = 0, j = 0;
      (!a.array().isFinite()).maxCoeff(&i, &j);  // the first non-finite entry
      *first_entry = std::string(m.name) + "(" + std::to_string(i) + "," + std::to_string(j) +
                     ") = " + std::to_string(a(i, j));
    }
    files.push_back(m.name + suffix);
  }
  return files;
}

// Whether a result set was written whole and holds only finite values.
struct SetWritten {
  bool io_ok = true;
  bool finite = true;
};

// Writes one result set and says on `err` what went wrong: files that could not
// be written, and (when `warn_non_finite`) values that are NaN or infinite.
SetWritten save_result_set(const ModelState& s, const std::string& out_dir,
                           const std::string& suffix, bool is_final, bool warn_non_finite,
                           std::ostream& err) {
  SetWritten result;
  const auto failed = write_result_set(s, out_dir, suffix);
  if (!failed.empty()) {
    result.io_ok = false;
    if (is_final)
      err << "sparsefactor: error: could not write the result files " << join(failed) << '\n';
    else
      err << "sparsefactor: warning: could not write the snapshot files " << join(failed)
          << "; the run goes on\n";
  }
  std::string first;
  const auto bad = non_finite_files(s, suffix, &first);
  result.finite = bad.empty();
  if (!bad.empty() && warn_non_finite) {
    err << "sparsefactor: warning: the result files " << join(bad)
        << " hold non-finite values (first: " << first << ")\n";
  }
  return result;
}

// What the process says when a signal ends it on its own: during an
// iteration (its steps, its report), whose half-updated state is never saved,
// and while a result set is written, which is then left incomplete.
std::string newest_set_text(const std::string& newest_set, const std::string& out_dir) {
  return newest_set.empty()
             ? "this run has not written a complete result set in " + out_dir + " yet"
             : "the newest complete result set in " + out_dir + " is the one with the suffix " +
                   newest_set;
}

std::string unfinished_iteration_tail(int it, const std::string& newest_set,
                                      const std::string& out_dir) {
  return " during iteration " + std::to_string(it) +
         ", which was left unfinished and is not saved; " + newest_set_text(newest_set, out_dir) +
         "\n";
}

std::string unfinished_write_tail(const std::string& suffix, const std::string& newest_set,
                                  const std::string& out_dir) {
  const std::string set =
      suffix.empty() ? "the final result set" : "the result set with the suffix " + suffix;
  return " while " + set + " was being written, which is not complete; " +
         newest_set_text(newest_set, out_dir) + "\n";
}

}  // namespace

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

InferenceOutcome run_inference(ModelState& s, const std::string& out_dir, std::ostream& report,
                               std::ostream& err, const IterationSteps& steps) {
  return run_inference(s, out_dir, report, err, DriverSetup{}, steps);
}

InferenceOutcome run_inference(ModelState& s, const std::string& out_dir, std::ostream& report,
                               std::ostream& err, DriverSetup setup, const IterationSteps& steps) {
  bool snapshot_warned = false;
  bool last_snapshot_finite = true;  // at the cap, the last snapshot is the result
  std::string newest_set;            // suffix of the newest set written whole
  ReportState report_state;
  ThreadTuner& tuner = setup.tuner;
  ProgressLine progress(err, setup.progress_line, setup.clock());
  auto ended = [&](RunEnd end, int signal_number = 0) {
    return InferenceOutcome{end, signal_number, report_state.failed};
  };
  // A set is written in a stage without a deadline: a signal then waits for
  // its end (a second one removes the file being written).
  auto save = [&](const std::string& suffix, bool is_final, bool warn_non_finite) {
    enter_stop_stage(unfinished_write_tail(suffix, newest_set, out_dir), false);
    return save_result_set(s, out_dir, suffix, is_final, warn_non_finite, err);
  };
  for (int it = 0; it < kMaxIterations; ++it) {
    enter_stop_stage(unfinished_iteration_tail(it, newest_set, out_dir), true);
    begin_iteration(tuner);
    const double start = setup.clock();
    steps(s, it);
    const double now = setup.clock();
    end_iteration(tuner, now - start);
    show_progress(progress, it, s.K, now - start, tuner.in_use, now);
    if (it % kReportPeriod == 0) write_report(report, s, it, report_state, err);

    std::string saved_now;  // the suffix of a snapshot written whole in this iteration
    if (it >= kStabilityDistance) {
      const double stable_loadings = stable_components(s.GENES_IN_LOADING_TRACE, it, s.K);
      const double stable_factors = stable_components(s.SAMPLES_IN_FACTOR_TRACE, it, s.K);

      if (it % kSnapshotPeriod == 0) {
        // Non-finite snapshots are reported once; the final set always is.
        const std::string suffix = "_" + std::to_string(it);
        const auto w = save(suffix, false, !snapshot_warned);
        if (!w.finite) snapshot_warned = true;
        if (w.io_ok) newest_set = saved_now = suffix;
        last_snapshot_finite = w.finite;
      }

      const double K = static_cast<double>(s.K);
      if (stable_loadings == K && stable_factors == K) {
        const auto w = save("", true, true);
        if (!w.io_ok) return ended(RunEnd::kWriteFailed);
        return ended(w.finite ? RunEnd::kConverged : RunEnd::kNonFinite);
      }
    }

    if (const int signal_number = pending_interrupt()) {
      const std::string suffix = "_" + std::to_string(it);
      const bool io_ok = saved_now == suffix || save(suffix, true, true).io_ok;
      err << kInterruptedBySignal << signal_number << " after iteration " << it << "; "
          << (io_ok ? "saved" : "tried to save") << " the result set with the suffix " << suffix
          << " in " << out_dir << '\n';
      return ended(RunEnd::kInterrupted, signal_number);
    }
  }
  err << "sparsefactor: stopped at the iteration cap of " << kMaxIterations
      << " iterations without meeting the stop rule; the snapshot files with the suffix _"
      << (kMaxIterations - 1) << " in " << out_dir << " hold the last results\n";
  if (!last_snapshot_finite) {
    err << "sparsefactor: warning: the last snapshot (suffix _" << (kMaxIterations - 1)
        << ") holds non-finite values\n";
    return ended(RunEnd::kNonFinite);
  }
  return ended(RunEnd::kIterationCap);
}

}  // namespace sf
