#pragma once

// The engine side of the "internal.delegation." tools: a run's call checked
// against the plans the run owns, carried out by the delegation service,
// with the plan's runner started where the call needs workers or events.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "delegation/delegation_records.hpp"
#include "orchestrator/orchestrator_run.hpp"
#include "tools/builtin_dispatch.hpp"

namespace morvane::delegation {

struct DelegationHost;

inline constexpr const char* kDelegationNeedsDatabase =
    "Delegation capabilities are unavailable without durable database access.";
inline constexpr const char* kLookupNeedsPlanId = "Delegation status/event lookup requires planId.";
inline constexpr const char* kActivationNeedsPlanId = "Delegation worker activation requires a plan id.";
inline constexpr const char* kDelegationSummary = "Executed delegation capability.";
inline constexpr const char* kSuspendSummary =
    "No delegation event is ready; the run may suspend until the persisted event cursor advances.";

// The plans a run may name: those of its root run, its conversation or its
// process run. A worker's run carries its parent's.
struct DelegationRunScope {
  std::string root_run_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> process_run_id;
};

DelegationRunScope delegation_scope_of(const orchestrator::OrchestratorRun& run);
bool plan_in_scope(const DelegationPlan& plan, const DelegationRunScope& scope);

// One call; blocking (await_event waits up to 300 s, ended by the run's stop).
tools::BuiltinHandlerResult handle_delegation_tool(orchestrator::OrchestratorRun& run,
                                                   const std::shared_ptr<const DelegationHost>& host,
                                                   const DelegationRunScope& scope, std::string_view tool_id,
                                                   std::string_view tool_name, nlohmann::json arguments);

// What the owner of a run puts into its tool services; without a scope the
// calling run's own ids are its scope.
orchestrator::DelegationToolDispatch bind_delegation_tools(std::shared_ptr<const DelegationHost> host,
                                                           std::optional<DelegationRunScope> scope = std::nullopt);

}  // namespace morvane::delegation
