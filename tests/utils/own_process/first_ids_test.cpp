#include "utils/ids.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane {
namespace {

std::string sequence_of(const std::string& id) {
  const auto last = id.rfind('-');
  const auto before = id.rfind('-', last - 1);
  return id.substr(before + 1, last - before - 1);
}

// This program draws no other id, so the counter is where a fresh process has it.
TEST(FirstPrefixedIds, SequenceStartsAtOneAndIsSharedByEveryPrefix) {
  std::vector<std::string> sequences;
  for (int i = 0; i < 16; ++i) sequences.push_back(sequence_of(new_prefixed_id(i % 2 ? "msg" : "trigger-worker")));
  EXPECT_EQ(sequences[0], "1");
  EXPECT_EQ(sequences[9], "a");
  EXPECT_EQ(sequences[15], "10");
}

}  // namespace
}  // namespace morvane
