/*
 * Checks the registry that ties a run's id to a cancellation token. Registering returns an object
 * that holds the entry, and dropping it removes the id unless a later registration has taken it
 * over. Copies of a registry share their entries. An update restart is refused while a run is
 * registered and, once begun, turns new runs away until it is cleared.
 */
#include "app/execution_registry.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace morvane::app {
namespace {

TEST(ExecutionRegistry, RegisteringAnIdAgainCancelsTheFirstAndKeepsTheSecond) {
  ExecutionRegistry registry;
  auto first = registry.register_execution("attempt-1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->token().is_cancelled());

  std::optional<ExecutionRegistration> second;
  second.emplace(*registry.register_execution("attempt-1"));
  EXPECT_TRUE(first->token().is_cancelled()) << "a second registration stops the first";
  EXPECT_FALSE(second->token().is_cancelled());

  // Assigning an error destroys the registration held in first. Its id now belongs to second, so
  // removal has to match the entry and not just the id.
  first = std::unexpected(std::string("dropped"));
  auto token = registry.execution_token("attempt-1");
  ASSERT_TRUE(token) << "dropping the replaced registration left the later entry";
  EXPECT_TRUE(*token == second->token());

  second.reset();
  EXPECT_EQ(registry.execution_token("attempt-1"),
            (std::expected<async::CancellationToken, std::string>(
                std::unexpected("Execution attempt 'attempt-1' is not registered."))));
}

TEST(ExecutionRegistry, CancelReachesTheRunThroughItsToken) {
  ExecutionRegistry registry;
  auto clone = registry;
  EXPECT_EQ(registry.cancel_execution("missing"), (std::expected<bool, std::string>(false)));

  auto registration = registry.register_execution("run-1");
  ASSERT_TRUE(registration);
  EXPECT_EQ(clone.cancel_execution("run-1"), (std::expected<bool, std::string>(true)));
  EXPECT_TRUE(registration->token().is_cancelled());
  EXPECT_TRUE(registry.execution_token("run-1")) << "the entry stays until the registration is dropped";
  // Cancelling again still answers true, because the result tells whether the id is registered,
  // not whether this call was the first.
  EXPECT_EQ(registry.cancel_execution("run-1"), (std::expected<bool, std::string>(true)));

  // At the program's end every run still registered is cancelled at once.
  auto other = registry.register_execution("run-2");
  ASSERT_TRUE(other);
  // run-1 is already cancelled but still registered, so it counts along with run-2.
  EXPECT_EQ(clone.cancel_all(), 2u);
  EXPECT_TRUE(other->token().is_cancelled());
  other = std::unexpected(std::string("dropped"));
  registration = std::unexpected(std::string("dropped"));
  EXPECT_EQ(registry.cancel_all(), 0u);
}

TEST(ExecutionRegistry, UpdateRestartWaitsForRunsAndThenHoldsNewOnesOff) {
  ExecutionRegistry registry;
  {
    // This registration ends with the block, which is what lets the restart begin afterwards.
    auto running = registry.register_execution("run-1");
    ASSERT_TRUE(running);
    EXPECT_EQ(registry.begin_update_restart(), (std::expected<void, std::string>(std::unexpected(
                                                   "Finish or stop active agent runs before restarting to update."))));
  }
  EXPECT_TRUE(registry.begin_update_restart());
  auto refused = registry.register_execution("run-2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "An application update is starting. Please retry after restart.");

  registry.clear_update_restart();
  EXPECT_TRUE(registry.register_execution("run-2"));
}

}  // namespace
}  // namespace morvane::app
