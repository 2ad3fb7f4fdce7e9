#pragma once

#include <string>
#include <vector>

namespace sf {

// The thread count of the iterations. Results never depend on it, so it may
// change between any two iterations. When OMP_NUM_THREADS is set it is obeyed
// as it is. Otherwise the tuner starts from the cores this process may use,
// times every iteration, and now and then runs one iteration on the next
// smaller or larger count of its ladder; it moves there when that was
// clearly faster. On a machine whose other jobs come and go it follows them.
struct ThreadTuner {
  bool fixed = true;           // OMP_NUM_THREADS given: never change the count
  std::vector<int> ladder;     // candidate counts, ascending, the largest the usable cores
  int current = 0;             // index in ladder of the count in use between probes
  int trial = -1;              // index being probed in this iteration, or -1
  int direction = -1;          // of the next probe: -1 fewer threads, +1 more
  int stride = 1;              // rungs to the next probe: doubles while probes pay
  int until_probe = 0;         // iterations at `current` before the next probe
  bool confirming = false;     // the probe won once and runs once more
  double first_probe = 0.0;    // seconds of its first run
  int failed_probes = 0;       // probes in a row that did not pay: they grow rarer
  int warm_up = 0;             // iterations still to run before timing counts
  std::vector<double> recent;  // the last seconds per iteration at `current`
  int in_use = 1;              // threads of the iteration last begun
  int next = 1;                // threads for the next iteration
};

// Candidate thread counts from 1 to `most`, each about 1.15 times the one
// before; `most` is the last.
std::vector<int> thread_ladder(int most);

// A tuner over `cores` cores (the process's usable cores), or fixed at the
// OpenMP default when `fixed` (the user set OMP_NUM_THREADS).
ThreadTuner make_thread_tuner(int cores, bool fixed);

// Before an iteration: sets the OpenMP thread count.
void begin_iteration(ThreadTuner& t);

// After an iteration of `seconds`: chooses the count for the next one.
void end_iteration(ThreadTuner& t, double seconds);

// The choice itself, from the duration of the iteration just run on
// t.in_use threads; returns the count for the next iteration.
int next_thread_count(ThreadTuner& t, double seconds);

}  // namespace sf
