/*
 * Compares an estimate of the fit's memory, worked out from G, N and K, with the machine's total
 * physical memory. The early check only prints a warning; the later one throws instead of building
 * the state. Both use the same estimate of state plus buffers, so a fit too large for the machine
 * gets the error without a warning before it.
 */
#include "app/state_memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <sstream>
#include <utility>

#include "core/errors.hpp"
#include "numeric/small_systems.hpp"

namespace sf {
namespace {

constexpr double kBytesPerMegabyte = 1024.0 * 1024.0;
constexpr double kTightMemoryFraction = 0.5;  // of physical memory, for a warning

// Physical memory of the machine in MB, or infinity when it cannot be told.
double physical_megabytes() {
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
  // Infinity turns both checks off: no need exceeds it or half of it.
  if (pages <= 0 || page_size <= 0) return std::numeric_limits<double>::infinity();
  return double(pages) * double(page_size) / kBytesPerMegabyte;
}

// `why` lands inside the parentheses right after "MB", so it is empty or starts with a space.
[[noreturn]] void cannot_allocate(int G, int N, int K, double megabytes, const char* why) {
  std::ostringstream msg;
  msg.precision(6);
  msg << "cannot allocate the model state for G = " << G << ", N = " << N << ", K = " << K
      << " (about " << megabytes << " MB" << why << "); a smaller --nf needs less";
  throw io_error(msg.str());
}

// The model state and the fit's working buffers.
double fit_megabytes(int G, int N, int K) {
  return (model_state_bytes(G, N, K) + solver_working_bytes(std::max(G, N), K)) / kBytesPerMegabyte;
}

}  // namespace

void warn_if_memory_tight(int G, int N, int K, std::ostream& err) {
  // Converting G first keeps the product out of int, which 50000 x 50000 would overflow.
  const double data = (double(G) * N + G) * sizeof(double) / kBytesPerMegabyte;  // Y and mu
  const double needed = data + fit_megabytes(G, N, K);
  const double physical = physical_megabytes();
  // With 16000 MB, a need of 8000 is silent and 9000 warns.
  if (needed <= kTightMemoryFraction * physical || fit_megabytes(G, N, K) > physical) return;
  err << "sparsefactor: warning: the fit needs about " << std::llround(needed)
      << " MB (data, model and working buffers for G = " << G << ", N = " << N << ", K = " << K
      << "), more than half of this machine's " << std::llround(physical)
      << " MB of memory; a smaller --nf needs less\n";
}

ModelState create_state_in_memory(Matrix&& Y, Vector&& mu, int K) {
  const int G = static_cast<int>(Y.rows()), N = static_cast<int>(Y.cols());
  const double state_megabytes = model_state_bytes(G, N, K) / kBytesPerMegabyte;
  const double needed = fit_megabytes(G, N, K);
  if (needed > physical_megabytes())
    cannot_allocate(G, N, K, needed,
                    " with the fit's working buffers, more than this machine's memory");
  try {
    return create_model_state(std::move(Y), std::move(mu), K);
  } catch (const std::bad_alloc&) {
    // Only the state was being allocated here, so its size is reported without the working
    // buffers.
    cannot_allocate(G, N, K, state_megabytes, "");
  }
}

}  // namespace sf
