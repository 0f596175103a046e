#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>

#include <fmt/format.h>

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


// Our path and its baseline in one measure, `rounds` of each alternated so
// that the ratio holds on a busy machine; each side returns its own seconds.
// The counters are the mean milliseconds of each side and their ratio; a
// ratio over `most` fails the measure, saying `what` of both sides.
struct AlternatedSides {
  const char* ours_counter;
  const char* theirs_counter;
  std::function<double()> ours;
  std::function<double()> theirs;
};

inline void time_alternated(benchmark::State& state, const AlternatedSides& sides, int rounds, double most,
                            const std::function<std::string(double ours_ms, double theirs_ms)>& what) {
  for (auto _ : state) {
    double ours = 0;
    double theirs = 0;
    for (int i = 0; i < rounds; ++i) {
      ours += sides.ours();
      theirs += sides.theirs();
    }
    const double ours_ms = ours * 1000 / rounds;
    const double theirs_ms = theirs * 1000 / rounds;
    state.counters[sides.ours_counter] = ours_ms;
    state.counters[sides.theirs_counter] = theirs_ms;
    state.counters["ratio"] = ours / theirs;
    if (ours / theirs > most) state.SkipWithError(what(ours_ms, theirs_ms).c_str());
  }
}

}  // namespace morvane::bench
