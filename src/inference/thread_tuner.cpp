#include "inference/thread_tuner.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>

namespace sf {

namespace {

// Each rung of the ladder about this much above the one below: neighbours
// differ enough to tell apart in one iteration, and a probe of a neighbour
// costs little when it does not pay.
constexpr double kLadderRatio = 1.15;
// Probes go at most this factor below or above the count in use.
constexpr int kMaxProbeFactor = 2;
// Iteration 0 fills the memory of every buffer for the first time.
constexpr int kWarmUpIterations = 1;
// The estimate of the count in use comes from its last few iterations.
constexpr std::size_t kRecentIterations = 3;
// A probe wins when it is this much faster than the estimate.
constexpr double kClearGain = 0.05;
// A probe this much faster needs no second iteration to be believed.
constexpr double kSureGain = 0.2;
// An iteration this many times slower or faster than the estimate means the
// machine changed: probe again soon.
constexpr double kLoadChange = 1.5;
// Iterations between probes after 0, 1, 2, ... probes in a row that did not
// pay; the last entry holds from then on. A probe of a poor neighbour costs a
// fraction of one iteration, so once settled the search costs a few percent.
constexpr int kProbePeriods[] = {0, 1, 3, 6, 12, 24};
constexpr int kProbePeriodCount = sizeof(kProbePeriods) / sizeof(kProbePeriods[0]);

// The median of the recent iterations: like the single iteration of a probe,
// it is neither the luckiest nor the unluckiest of its kind.
double estimate(const ThreadTuner& t) {
  std::vector<double> sorted = t.recent;
  std::sort(sorted.begin(), sorted.end());
  return sorted[sorted.size() / 2];
}

int probe_period(int failed) { return kProbePeriods[std::min(failed, kProbePeriodCount - 1)]; }

void remember(ThreadTuner& t, double seconds) {
  t.recent.push_back(seconds);
  if (t.recent.size() > kRecentIterations) t.recent.erase(t.recent.begin());
}

// The outcome of a probe of ladder[t.trial] that took `seconds`.
// A probe that wins narrowly is run once more, and the move made only when
// that one wins too: on a noisy machine one lucky iteration is common.
void judge_probe(ThreadTuner& t, double seconds) {
  const bool wins = seconds < estimate(t) * (1.0 - kClearGain);
  const bool sure = seconds < estimate(t) * (1.0 - kSureGain);
  if (wins && !sure && !t.confirming) {
    t.confirming = true;
    t.first_probe = seconds;
    return;
  }
  if (wins) {
    t.current = t.trial;  // and go on in the same direction at once, farther
    t.recent =
        t.confirming ? std::vector<double>{t.first_probe, seconds} : std::vector<double>{seconds};
    t.failed_probes = 0;
    t.stride *= 2;
  } else {
    t.direction = -t.direction;
    ++t.failed_probes;
    t.stride = 1;
  }
  t.confirming = false;
  t.until_probe = probe_period(t.failed_probes);
  t.trial = -1;
}

// An iteration at ladder[t.current] that took `seconds`.
void record_iteration(ThreadTuner& t, double seconds) {
  if (!t.recent.empty()) {
    const double ratio = seconds / estimate(t);
    if (ratio > kLoadChange || ratio < 1.0 / kLoadChange) {
      t.failed_probes = std::min(t.failed_probes, 1);
      t.until_probe = std::min(t.until_probe, 1);
    }
  }
  remember(t, seconds);
  --t.until_probe;
}

// The rung to probe next, `stride` rungs away in `direction` (at most to the
// end of the ladder), or -1 when the ladder has one rung.
int probe_target(ThreadTuner& t) {
  const int last = static_cast<int>(t.ladder.size()) - 1;
  for (int tries = 0; tries < 2; ++tries) {
    int next = std::clamp(t.current + t.direction * t.stride, 0, last);
    // A probe of half or twice the count at most: a far probe that does not
    // pay costs several iterations' worth.
    const int count = t.ladder[t.current];
    while (kMaxProbeFactor * t.ladder[next] < count) ++next;
    while (t.ladder[next] > kMaxProbeFactor * count) --next;
    if (next != t.current) return next;
    t.direction = -t.direction;
    t.stride = 1;
  }
  return -1;
}

}  // namespace

std::vector<int> thread_ladder(int most) {
  std::vector<int> ladder;
  for (int n = 1; n < most; n = std::max(n + 1, static_cast<int>(std::lround(n * kLadderRatio))))
    ladder.push_back(n);
  ladder.push_back(std::max(1, most));
  return ladder;
}

ThreadTuner make_thread_tuner(int cores, bool fixed) {
  ThreadTuner t;
  t.fixed = fixed;
  t.ladder = thread_ladder(cores);
  t.current = static_cast<int>(t.ladder.size()) - 1;
  t.until_probe = 1;
  t.warm_up = kWarmUpIterations;
  t.in_use = t.next = fixed ? omp_get_max_threads() : t.ladder[t.current];
  return t;
}

void begin_iteration(ThreadTuner& t) {
  t.in_use = t.next;
  if (!t.fixed) omp_set_num_threads(t.in_use);
}

void end_iteration(ThreadTuner& t, double seconds) { t.next = next_thread_count(t, seconds); }

int next_thread_count(ThreadTuner& t, double seconds) {
  if (t.fixed) return t.in_use;
  if (t.warm_up > 0) {
    --t.warm_up;
    return t.ladder[t.current];
  }
  if (t.trial >= 0) {
    judge_probe(t, seconds);
    if (t.confirming) return t.ladder[t.trial];
  } else {
    record_iteration(t, seconds);
  }
  if (t.until_probe <= 0) {
    t.trial = probe_target(t);
    if (t.trial >= 0) return t.ladder[t.trial];
    t.until_probe = probe_period(kProbePeriodCount);
  }
  return t.ladder[t.current];
}

}  // namespace sf
