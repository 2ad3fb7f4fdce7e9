#include "app/state_memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <new>
#include <sstream>
#include <utility>

#include "core/errors.hpp"
#include "numeric/small_systems.hpp"

namespace sf {
namespace {

constexpr double kBytesPerMegabyte = 1024.0 * 1024.0;

// Physical memory of the machine in MB, or infinity when it cannot be told.
double physical_megabytes() {
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::numeric_limits<double>::infinity();
  return double(pages) * double(page_size) / kBytesPerMegabyte;
}

[[noreturn]] void cannot_allocate(int G, int N, int K, double megabytes, const char* why) {
  std::ostringstream msg;
  msg.precision(6);
  msg << "cannot allocate the model state for G = " << G << ", N = " << N << ", K = " << K
      << " (about " << megabytes << " MB" << why << "); a smaller --nf needs less";
  throw io_error(msg.str());
}

}  // namespace

ModelState create_state_in_memory(Matrix&& Y, Vector&& mu, int K) {
  const int G = static_cast<int>(Y.rows()), N = static_cast<int>(Y.cols());
  const double state_megabytes = model_state_bytes(G, N, K) / kBytesPerMegabyte;
  const double needed =
      state_megabytes + solver_working_bytes(std::max(G, N), K) / kBytesPerMegabyte;
  if (needed > physical_megabytes())
    cannot_allocate(G, N, K, needed,
                    " with the fit's working buffers, more than this machine's memory");
  try {
    return create_model_state(std::move(Y), std::move(mu), K);
  } catch (const std::bad_alloc&) {
    cannot_allocate(G, N, K, state_megabytes, "");
  }
}

}  // namespace sf
