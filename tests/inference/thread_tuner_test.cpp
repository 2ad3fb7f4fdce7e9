#include "inference/thread_tuner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>

namespace sf {
namespace {

constexpr int kCores = 15;

// A simulated machine of kCores cores of which `busy` are taken by other
// jobs: up to the free cores the work divides, beyond them every extra
// thread makes the whole team wait for descheduled threads.
double iteration_seconds(int threads, int busy) {
  const int free = std::max(1, kCores - busy);
  const double work = 1.0;
  const double sync = 0.002 * threads;
  if (threads <= free) return work / threads + sync;
  return work / free * (1.0 + 0.6 * (threads - free)) + sync;
}

double best_fixed(int busy) {
  double best = 1e300;
  for (int n = 1; n <= kCores; ++n) best = std::min(best, iteration_seconds(n, busy));
  return best;
}

// Runs `iterations` iterations with `busy_at(it)` busy cores and a seeded
// multiplicative noise of +-`noise`; returns the seconds of each iteration.
std::vector<double> simulate(ThreadTuner& t, int iterations, const std::function<int(int)>& busy_at,
                             double noise) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> jitter(1.0 - noise, 1.0 + noise);
  std::vector<double> seconds;
  for (int it = 0; it < iterations; ++it) {
    t.in_use = t.next;
    const double s = iteration_seconds(t.in_use, busy_at(it)) * jitter(rng);
    seconds.push_back(s);
    t.next = next_thread_count(t, s);
  }
  return seconds;
}

double mean(const std::vector<double>& v, int from, int to) {
  return std::accumulate(v.begin() + from, v.begin() + to, 0.0) / (to - from);
}

TEST(ThreadLadder, RisesBySteadyStepsUpToTheCores) {
  EXPECT_EQ(thread_ladder(15), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 15}));
  EXPECT_EQ(thread_ladder(2), (std::vector<int>{1, 2}));
  EXPECT_EQ(thread_ladder(1), (std::vector<int>{1}));
  EXPECT_EQ(thread_ladder(64).back(), 64);
}

// The measure of the goals: iterations 10 to 30 of a run, against the best
// fixed count, on an idle machine and with 8 of the 15 cores busy.
TEST(ThreadTuner, FindsTheBestCountWithinTenIterations) {
  for (int busy : {0, 4, 8, 12}) {
    for (double noise : {0.0, 0.1}) {
      ThreadTuner t = make_thread_tuner(kCores, false);
      const auto seconds = simulate(
          t, 31, [&](int) { return busy; }, noise);
      EXPECT_LE(mean(seconds, 10, 30), 1.15 * best_fixed(busy) * (1.0 + noise))
          << busy << " busy cores, noise " << noise;
    }
  }
}

TEST(ThreadTuner, FollowsAMachineThatBecomesBusyAndIdleAgain) {
  ThreadTuner t = make_thread_tuner(kCores, false);
  const auto busy_at = [](int it) { return it >= 100 && it < 200 ? 9 : 0; };
  const auto seconds = simulate(t, 300, busy_at, 0.05);
  EXPECT_LE(mean(seconds, 50, 100), 1.1 * best_fixed(0) * 1.05);
  EXPECT_LE(mean(seconds, 130, 200), 1.15 * best_fixed(9) * 1.05);
  EXPECT_LE(mean(seconds, 250, 300), 1.1 * best_fixed(0) * 1.05);
}

TEST(ThreadTuner, NeverChangesAFixedCount) {
  ThreadTuner t = make_thread_tuner(kCores, true);
  const int given = t.next;
  simulate(
      t, 50, [](int it) { return it > 20 ? 10 : 0; }, 0.0);
  EXPECT_EQ(t.next, given);
}

TEST(ThreadTuner, OneCoreNeverProbes) {
  ThreadTuner t = make_thread_tuner(1, false);
  simulate(
      t, 50, [](int) { return 0; }, 0.2);
  EXPECT_EQ(t.next, 1);
}

}  // namespace
}  // namespace sf
