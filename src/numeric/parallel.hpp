#pragma once

#include <omp.h>

#include <algorithm>

namespace sf {

// Work (in floating-point operations) that pays for one more thread. Waking a
// thread and meeting it at the end of a loop costs about as much as this much
// arithmetic; on a busy machine, a thread that has lost its core holds every
// other one up, so small loops run on fewer threads. The results never depend
// on the number of threads, only the speed does.
constexpr double kWorkPerThread = 1e5;

// Number of threads for a parallel loop of about `work` operations: at least
// 1, at most the OpenMP limit (OMP_NUM_THREADS or the number of cores).
inline int threads_for(double work) {
  const int most = omp_get_max_threads();
  const double wanted = work / kWorkPerThread;
  return wanted >= most ? most : std::max(1, static_cast<int>(wanted));
}

}  // namespace sf
