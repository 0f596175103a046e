#pragma once

// The trigger service: trigger definitions with their remote credentials,
// firing (one event per enabled binding) and the dispatcher that starts each
// claimed event as a process run in a hidden thread. Every function blocks
// on storage and on the launch: call them from the blocking pool.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "connections/internal_tool_service.hpp"
#include "db/db_handle.hpp"
#include "events/event_hub.hpp"
#include "process/process_runner.hpp"
#include "secrets/secret_store.hpp"
#include "triggers/trigger_records.hpp"

namespace morvane::triggers {

inline constexpr const char* kWorkerIdPrefix = "trigger-worker";
inline constexpr const char* kTriggeredThreadTitle = "Triggered process";
inline constexpr const char* kSeedFirstLine = "Process trigger fired.";
inline constexpr std::int64_t kClaimLeaseSeconds = 60;

inline constexpr const char* kSchedulerWake = "trigger.scheduler";
inline constexpr const char* kDispatchWake = "trigger.dispatch";

inline constexpr const char* kNoBindingIdentity = "Trigger event has no binding identity.";
inline constexpr const char* kBindingGone = "Trigger binding no longer exists.";
inline constexpr const char* kBindingDisabled = "Trigger binding is disabled.";
inline constexpr const char* kTriggerGone = "Trigger no longer exists.";

inline constexpr const char* kRemoteTokenRequired = "Remote trigger API token is required.";
inline constexpr const char* kRemoteKeyRequired = "Remote trigger key is required.";
inline constexpr const char* kRemoteSecretsTooShort =
    "Remote trigger API token and key must contain at least 32 characters.";
inline constexpr const char* kRemoteTokenMissing = "Remote trigger '{}' API token is missing.";
inline constexpr const char* kRemoteKeyMissing = "Remote trigger '{}' key is missing.";

// Built once per application start; copies share every handle and the
// worker id that names this run of the application in every claim.
struct TriggerService {
  std::string worker_id;
  std::shared_ptr<const process::ProcessRunner> processes;
  db::DbHandle db;
  secrets::SecretStore secrets;
  std::optional<connections::InternalToolService> internal_tools;
  events::EventHub events;
};

TriggerService new_trigger_service(db::DbHandle db, std::shared_ptr<const process::ProcessRunner> processes,
                                   secrets::SecretStore secrets,
                                   std::optional<connections::InternalToolService> internal_tools,
                                   events::EventHub events);

// Definitions. Every record handed out passes through the credential step,
// which puts a remote trigger's API token and key back into its config.
std::expected<TriggerRecord, std::string> save_trigger_definition(const TriggerService& service,
                                                                  TriggerSaveInput input);
std::expected<TriggerRecord, std::string> store_remote_trigger_credentials(const TriggerService& service,
                                                                           TriggerRecord record);
// Removes "apiToken" and "key" from an object and sets "credentialsStored".
void remove_remote_trigger_secret_fields(nlohmann::json& config);
// A remote trigger whose credentials are missing from the store is listed as
// stored, without them; a store that cannot be read fails the list.
std::expected<std::vector<TriggerRecord>, std::string> list_triggers_op(const TriggerService& service);
// One listed record as list_triggers_op gives it.
std::expected<TriggerRecord, std::string> with_stored_remote_trigger_credentials(const TriggerService& service,
                                                                                TriggerRecord record);
std::expected<TriggerRecord, std::string> set_trigger_enabled_op(const TriggerService& service,
                                                                 const SetTriggerEnabledInput& input);
std::expected<void, std::string> delete_trigger_op(const TriggerService& service, const std::string& id);
std::expected<std::vector<TriggerEventRecord>, std::string> test_fire_trigger(const TriggerService& service,
                                                                              const process::RunEmit& emit,
                                                                              const TestTriggerInput& input);

// Firing and dispatch.
struct FiringSource {
  std::string source_kind;
  std::optional<std::string> source_event_name;
  nlohmann::json payload;
  std::optional<std::string> origin_trigger_event_id;
  std::optional<std::string> origin_process_run_id;
};

// One queued event per enabled binding, each dispatched at once; the events
// as they stood after their dispatch pass.
std::expected<std::vector<TriggerEventRecord>, std::string> fire_trigger(const TriggerService& service,
                                                                         const process::RunEmit& emit,
                                                                         const TriggerRecord& trigger,
                                                                         const FiringSource& source);
// Claims and dispatches until nothing is claimable. A failed launch ends its
// event "failed" and the pass goes on.
std::expected<void, std::string> dispatch_trigger_event(const TriggerService& service, const process::RunEmit& emit);

}  // namespace morvane::triggers
