#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

#include "bench_clock.hpp"

namespace morvane::bench {

// Our side and the reference's, each timed once per iteration in the same
// run; our time is the iteration's.
struct AgainstTotals {
  double ours = 0;
  double theirs = 0;
  int rounds = 0;
  double ratio() const { return ours / theirs; }
};

inline AgainstTotals time_against(benchmark::State& state, const std::function<void()>& ours,
                                  const std::function<void()>& theirs) {
  AgainstTotals totals;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    ours();
    const double our_time = seconds_since(start);
    start = std::chrono::steady_clock::now();
    theirs();
    totals.theirs += seconds_since(start);
    totals.ours += our_time;
    ++totals.rounds;
    state.SetIterationTime(our_time);
  }
  return totals;
}

}  // namespace morvane::bench
