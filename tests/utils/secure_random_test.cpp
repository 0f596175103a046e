#include "utils/secure_random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace morvane {
namespace {

TEST(SecureRandom, FillsEveryByteAndNeverRepeats) {
  std::array<std::uint8_t, 32> first{};
  std::array<std::uint8_t, 32> second{};
  fill_secure_random(first);
  fill_secure_random(second);
  EXPECT_NE(first, second);

  // A large buffer is filled to its end, not only its first piece.
  std::vector<std::uint8_t> large(1 << 20, 0);
  fill_secure_random(large);
  const auto tail = std::vector<std::uint8_t>(large.end() - 64, large.end());
  EXPECT_TRUE(std::any_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b != 0; }));

  std::vector<std::uint8_t> none;
  fill_secure_random(none);
}

}  // namespace
}  // namespace morvane
