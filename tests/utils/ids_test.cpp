/*
 * Checks the text form of generated ids: a prefix, then a time in nanoseconds, a counter and a
 * random number in lower hex, joined by hyphens. Fixed inputs to format_prefixed_id pin exact
 * strings, while new_prefixed_id is checked by pattern, by clock bounds and by its counter. Tests
 * that index the result of split_dash use prefixes without a hyphen, which puts the counter at
 * index 2.
 */
#include "utils/ids.hpp"
#include "text_patterns/text_patterns.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace morvane {
namespace {

// Empty parts are kept, so the count is one more than the number of hyphens; text without a hyphen
// comes back as a single part.
std::vector<std::string> split_dash(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t dash; (dash = text.find('-', start)) != std::string::npos; start = dash + 1)
    parts.push_back(text.substr(start, dash - start));
  parts.push_back(text.substr(start));
  return parts;
}

TEST(NewPrefixedId, PrefixThenThreeLowerHexNumbersWithoutLeadingZeros) {
  const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string id = new_prefixed_id("model-endpoint");
  const auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();

  const std::string form = "model-endpoint-(0|[1-9a-f][0-9a-f]*)-(0|[1-9a-f][0-9a-f]*)-"
                           "(0|[1-9a-f][0-9a-f]*)";
  std::vector<std::string> match;
  ASSERT_TRUE(morvane::testing::whole_match(id, form, match)) << id;
  // Group 1 is the time. The clock readings taken before and after the call must enclose it, which
  // assumes the system clock is not set back in between.
  const auto nanos = static_cast<long long>(std::stoull(match[1], nullptr, 16));
  EXPECT_GE(nanos, before);
  EXPECT_LE(nanos, after);
}

TEST(NewPrefixedId, CounterAdvancesByOneEachCall) {
  const auto first = split_dash(new_prefixed_id("rtevt"));
  const auto second = split_dash(new_prefixed_id("rtevt"));
  ASSERT_EQ(first.size(), 4u);
  ASSERT_EQ(second.size(), 4u);
  // The step of one holds as long as no other thread draws an id between the two calls.
  EXPECT_EQ(std::stoull(second[2], nullptr, 16), std::stoull(first[2], nullptr, 16) + 1);
}

TEST(FormatPrefixedId, ThreeNumbersInLowerHexWithTheTimeAsA128BitValue) {
  constexpr UnixNanos second = 1'000'000'000;
  struct Case {
    UnixNanos nanos;
    std::uint64_t sequence;
    std::uint64_t random;
    std::string id;
  };
  // Negative times show as two's complement in 128 bits: minus one second is 2^128 - 10^9, and
  // since 10^9 is 3b9aca00 in hex, the text ends in c4653600.
  const Case cases[] = {
      {1'767'225'600 * second, 1, 42, "trig-18867251edfa0000-1-2a"},
      {0, 16, 0, "trig-0-10-0"},
      {-second, 10, 0xffff'ffff'ffff'ffff, "trig-ffffffffffffffffffffffffc4653600-a-ffffffffffffffff"},
      {-1, 1, 1, "trig-ffffffffffffffffffffffffffffffff-1-1"},
      {static_cast<UnixNanos>(1) << 64, 1, 1, "trig-10000000000000000-1-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_prefixed_id("trig", c.nanos, c.sequence, c.random), c.id);
  // Hyphens in the prefix leave the numbers as the last three parts.
  EXPECT_EQ(format_prefixed_id("trigger-worker", 255, 4, 5), "trigger-worker-ff-4-5");
}

TEST(NewPrefixedId, UniqueAcrossThreads) {
  constexpr int threads = 8;
  constexpr int per_thread = 2000;
  std::mutex lock;
  std::set<std::string> ids;
  std::set<std::string> counters;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      // Ids are gathered locally and the lock is taken afterwards, so it does not serialize the
      // calls under test.
      std::vector<std::string> mine;
      for (int i = 0; i < per_thread; ++i) mine.push_back(new_prefixed_id("appevt"));
      std::lock_guard guard(lock);
      for (auto& id : mine) {
        // The counter must be read out before the id is moved into the other set.
        counters.insert(split_dash(id)[2]);
        ids.insert(std::move(id));
      }
    });
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(threads * per_thread));
  // The counter alone never repeats, whatever the clock does.
  EXPECT_EQ(counters.size(), static_cast<std::size_t>(threads * per_thread));
}

}  // namespace
}  // namespace morvane
