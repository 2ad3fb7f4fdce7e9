#include "app/startup.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "app/advice.hpp"
#include "app/cpu_limits.hpp"
#include "app/exit_status.hpp"
#include "app/options.hpp"
#include "app/state_memory.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "inference/run_inference.hpp"
#include "inference/thread_tuner.hpp"
#include "io/expression_reader.hpp"
#include "io/output_file.hpp"
#include "io/printable.hpp"
#include "io/run_lock.hpp"
#include "io/run_record.hpp"
#include "model/centring.hpp"
#include "model/model_state.hpp"

namespace sf {
namespace {

constexpr int kConsoleDigits = 10;  // significant digits of numbers on standard output

InputFile open_input(const RunSettings& s, std::ostream& out) {
  InputFile in = open_expression_file(s.input_path);
  if (in) return in;
  const std::string reason = std::strerror(errno);
  out << "Gene expression file open failed\n" << std::flush;
  if (s.input_path.empty()) throw io_error("no expression file given: use --y FILE (see --help)");
  throw io_error("cannot open expression file '" + shown_path(s.input_path) + "': " + reason);
}

char checked_separator(const RunSettings& s, std::ostream& out) {
  const char sep = separator_for_word(s.separator);
  if (sep != '\0') return sep;
  out << "Please specify a valid separator.\n\n" << std::flush;
  throw usage_error("--sep '" + shown_path(s.separator) + "' is not a separator word: use tab or space");
}

// The driver's surroundings in this process: the thread tuner over the
// usable cores (fixed when the user set OMP_NUM_THREADS), the steady clock,
// and a progress line when standard error is a terminal.
DriverSetup driver_setup(const std::ostream& err) {
  DriverSetup setup;
  const char* given = std::getenv("OMP_NUM_THREADS");
  setup.tuner = make_thread_tuner(usable_cores(), given != nullptr && *given != '\0');
  setup.clock = steady_seconds;
  setup.progress_line = err.rdbuf() == std::cerr.rdbuf() && ::isatty(STDERR_FILENO) == 1;
  return setup;
}

// Text the user asked for on standard output (--help, --version, --print-cores). A reader
// that went away wanted no more; any other failure is an error. A text longer than the
// stream's buffer is written in part before the flush, so errno is cleared before the text.
int write_standard_output(const std::string& text, std::ostream& out, std::ostream& err) {
  errno = 0;
  out << text;
  out.flush();
  if (out || errno == EPIPE) return kExitOk;
  const int reason = errno;
  err << "sparsefactor: error: cannot write to standard output ("
      << (reason != 0 ? std::strerror(reason) : "stream error") << ")\n";
  return kExitIoFailure;
}

void print_error(const std::string& message, std::ostream& out, std::ostream& err) {
  out.flush();
  err << "sparsefactor: error: " << message << '\n';
}

// A signal during start-up stops the run before the fit: there is no result
// set to save yet. The program stops in order where it looks; while it reads
// the input (or the model's random start runs), the deadline ends it.
constexpr const char* kBeforeFitTail = " before the fit started; no result set was written\n";

int stopped_before_fit(int signal_number, std::ostream& out, std::ostream& err) {
  out.flush();
  err << kInterruptedBySignal << signal_number << kBeforeFitTail;
  return interrupted_status(signal_number);
}

// The lock file is removed by a signal that ends the process, for as long as
// the lock is held.
struct LockFileRegistration {
  explicit LockFileRegistration(const RunLock& lock) { set_lock_file(lock.path); }
  ~LockFileRegistration() { set_lock_file(""); }
  LockFileRegistration(const LockFileRegistration&) = delete;
  LockFileRegistration& operator=(const LockFileRegistration&) = delete;
};

int run_startup(int argc, char** argv, std::ostream& out, std::ostream& err,
                std::optional<std::int64_t> given_seed) {
  const RunSettings s = scan_options(argc, argv);
  if (s.help || s.version)
    return write_standard_output(s.help ? usage_text() : version_text(), out, err);
  if (s.print_cores) return write_standard_output(std::to_string(usable_cores()) + "\n", out, err);

  InputFile in = open_input(s, out);
  const char sep = checked_separator(s, out);
  if (s.out_dir.empty()) throw usage_error("no output directory given: use --out DIR (see --help)");
  check_output_directory(s.out_dir);
  // One run per directory, from here until the process ends: nothing of the
  // run has been written yet.
  const RunLock lock = lock_run_directory(s.out_dir);
  const LockFileRegistration registered(lock);

  const ExpressionShape shape = count_expression_file(in.get(), sep, s.input_path);
  if (const int signal_number = pending_interrupt())
    return stopped_before_fit(signal_number, out, err);
  // More components than min(G, N) cannot be told apart; said only to a
  // user who chose --nf (the default is no choice to mend).
  if (s.K_given) {
    const std::string warning = too_many_components_warning(s.K, shape.G, shape.N);
    if (!warning.empty()) err << warning << '\n';
  }
  warn_if_memory_tight(shape.G, shape.N, s.K, err);
  CommandRecord record = write_command_record_start(s.out_dir, argc, argv, shape.G, shape.N);
  Matrix Y = allocate_expression_matrix(shape.G, shape.N);
  const ParseReport report = parse_expression_file(in.get(), sep, s.input_path, shape, Y);
  in.reset();
  if (const int signal_number = pending_interrupt())
    return stopped_before_fit(signal_number, out, err);
  report_read_warnings(err, s.input_path, shape, report);
  write_command_record_end(record, shape.G, shape.N);

  Vector mu = centre_rows(Y);
  const double median_variance = median_gene_variance(Y);
  const std::string sample_warning = single_sample_warning(shape.N);
  const std::string variance_warning = unit_variance_warning(median_variance);
  if (!sample_warning.empty())
    err << sample_warning << '\n';
  else if (!variance_warning.empty())
    err << variance_warning << '\n';
  write_gene_means(s.out_dir, mu);

  ModelState state = create_state_in_memory(std::move(Y), std::move(mu), s.K);
  const std::int64_t seed = given_seed ? *given_seed : compute_seed();
  write_seed(s.out_dir, seed);
  init_random_start(state, seed);
  if (const int signal_number = pending_interrupt())
    return stopped_before_fit(signal_number, out, err);
  const InferenceOutcome outcome = run_inference(state, s.out_dir, out, err, driver_setup(err));
  if (state.K == 0 && outcome.end != RunEnd::kInterrupted && sample_warning.empty())
    err << no_components_advice(median_variance, shape.G) << '\n';
  return exit_status(outcome);
}

}  // namespace

int run_program(int argc, char** argv, std::ostream& out, std::ostream& err,
                std::optional<std::int64_t> seed) {
  out.precision(kConsoleDigits);
  enter_stop_stage(kBeforeFitTail, true);
  try {
    return run_startup(argc, argv, out, err, seed);
  } catch (const RunError& e) {
    print_error(e.what(), out, err);
    return exit_status(e.kind);
  } catch (const std::bad_alloc&) {
    print_error(
        "out of memory; a smaller --nf needs less (the model's K x K matrices and per-thread "
        "buffers grow with its square)",
        out, err);
    return exit_status(ErrorKind::kInputOutput);
  }
}

}  // namespace sf
