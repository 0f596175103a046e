// The delegation tools as a model meets them: the fake provider plays the
// root model and the workers, the program plans, dispatches and records.
#include <gtest/gtest.h>

#include <string>

#include "delegation_program.hpp"

namespace morvane::app::testing {
namespace {

using delegating::DelegationProgram;

constexpr const char* kGroupText =
    "Delegation: durable local and remote worker task planning, dispatch, coordination, artifacts, and reservations. "
    "Use internal.capabilities_search to discover matching capabilities.";

json local_task(const std::string& objective) {
  return {{"objective", objective},
          {"assignedCapabilityId", "local-agent:default"},
          {"delegationMode", "local"},
          {"contextPolicy", "none"}};
}

class DelegationToolsHeadless : public ::testing::Test, public DelegationProgram {};

// The output object of a successful call, after checking its envelope.
json delegation_output(const json& result, const std::string& effect = "write") {
  EXPECT_EQ(result["ok"], true) << result;
  EXPECT_EQ(result["toolEffect"], effect) << result;
  EXPECT_EQ(result["summary"], "Executed delegation capability.") << result;
  EXPECT_EQ(result["requiresFollowUp"], false) << result;
  return result["output"];
}

std::string error_of(const json& result) {
  EXPECT_EQ(result["ok"], false) << result;
  return result["output"]["error"].is_string() ? result["output"]["error"].get<std::string>() : result.dump();
}

TEST_F(DelegationToolsHeadless, TheFamilyIsOfferedAndAnswersLookupsListingsAndIdleWaits) {
  send({{"internal.delegation.get_status", {{"planId", 3}}},
        {"internal.delegation.list_agents", json::object()},
        {"internal.delegation.create_plan", {{"rootRunId", "x"}, {"objective", "o"}}}});
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests[0].body.find(kGroupText), std::string::npos);
  EXPECT_EQ(error_of(output(1)), "Delegation status/event lookup requires planId.");
  const json agents = delegation_output(output(2), "read_only")["agents"];
  ASSERT_EQ(agents.size(), 1u) << agents;
  EXPECT_EQ(agents[0]["capabilityId"], "local-agent:default");
  const std::string plan_id = delegation_output(output(3))["id"];

  // Past its one event the plan stays idle: the wait times out and echoes the cursor.
  send({{"internal.delegation.await_event", {{"planId", plan_id}, {"afterSequence", 1}, {"timeoutSeconds", 1}}}});
  EXPECT_EQ(delegation_output(output(4), "read_only"),
            (json{{"afterSequence", 1}, {"events", json::array()}, {"timedOut", true}}));
}

}  // namespace
}  // namespace morvane::app::testing
