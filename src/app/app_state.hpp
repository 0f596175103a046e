#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include "a2a/a2a_agent_operations.hpp"
#include "app/chat_runtime/chat_runtime.hpp"
#include "app/data_folder.hpp"
#include "app/execution_registry.hpp"
#include "app/services_started.hpp"
#include "app/task_supervisor.hpp"
#include "connections/internal_tool_service.hpp"
#include "db/db_handle.hpp"
#include "delegation/delegation_service.hpp"
#include "enterprise/enterprise_service.hpp"
#include "events/event_hub.hpp"
#include "events/progress_publisher.hpp"
#include "file_access/file_access_context.hpp"
#include "mcp/mcp_runtime.hpp"
#include "mcp/mcp_server_operations.hpp"
#include "process/process_runner.hpp"
#include "secrets/secret_store.hpp"
#include "settings/settings_repository.hpp"
#include "skills/skill_service.hpp"
#include "triggers/trigger_service.hpp"
#include "workspace/file_jobs.hpp"

namespace morvane::async {
class Runtime;
}
namespace morvane::platform {
class CredentialStore;
}

namespace morvane::app {

// The handles shared by everything that executes tools.
struct ToolServices {
  file_access::FileAccessContext file_access;
  settings::SettingsRepository settings_repository;
};

// The handles handed whole to work that needs the entire system (the start
// of services and its recovery, process runs). Shares its state with the
// `AppState` that holds it.
struct ServiceContext {
  db::DbHandle db;
  ExecutionRegistry executions;
  events::EventHub events;
  ToolServices tools;
  db::DbHandle storage;
  secrets::SecretStore secrets;
  workspace::FileJobStore file_jobs;
  events::ProgressPublisher progress;
  a2a::A2aService a2a;
  enterprise::EnterpriseService enterprise;
};

// The one state every front-end command works on. Immutable once built;
// every member is a shared handle, so a copy is a cheap clone that sees the
// same services.
struct AppState {
  ToolServices tools;
  db::DbHandle storage;
  secrets::SecretStore secrets;
  ServiceContext services;
  events::EventHub events;
  TaskSupervisor supervisor;
  ServicesStarted services_started;
  workspace::FileJobStore file_jobs;
  events::ProgressPublisher progress;
  std::shared_ptr<const ChatRuntime> chat;  // none in states built without one
  connections::InternalToolService internal_tools;
  mcp::McpRepository mcp;
  skills::SkillService skills;
  a2a::A2aService a2a;
  std::shared_ptr<const process::ProcessRunner> processes;  // none in states built without one
  std::shared_ptr<const triggers::TriggerService> triggers;  // none without a process runner
  delegation::DelegationService delegation;
  enterprise::EnterpriseService enterprise;
};

// What `build_app_state` has made, in its order, before the state is assembled.
// A new service is one more member here and in the records above, built by
// one more step in `build_app_state` from the parts made before it.
struct AppParts {
  db::DbHandle db;
  ExecutionRegistry executions;
  events::EventHub events;
  settings::SettingsRepository settings_repository;
  file_access::FileAccessContext file_access;
  secrets::SecretStore secrets;
  workspace::FileJobStore file_jobs;
  events::ProgressPublisher progress;
  std::shared_ptr<const ChatRuntime> chat;
  // None: a service of its own is made.
  std::optional<connections::InternalToolService> internal_tools;
  skills::SkillService skills;
  // None: one is made over the data folder of `file_jobs`.
  std::shared_ptr<const mcp::McpRuntime> mcp_runtime;
  // None: a runtime of its own is made; the chat runtime's runs then see no
  // started agent.
  std::optional<a2a::A2aRuntime> a2a_runtime;
  std::shared_ptr<const process::ProcessRunner> processes;
  enterprise::EnterpriseService enterprise;
  std::optional<TaskSupervisor> supervisor;  // none: assembling makes one
};

// Opens the database in `data_folder` and builds every service in order; the
// first failing step's text ends the build, and what was started is stopped.
// Secret values go to `credentials`. Blocks while the database opens.
std::expected<AppState, std::string> build_app_state(std::filesystem::path data_folder, async::Runtime& runtime,
                                                     std::shared_ptr<platform::CredentialStore> credentials);

// Adds the inactive task supervisor and the start lock. Cannot fail.
AppState assemble_app_state(AppParts parts, async::Runtime& runtime);

// The process runner over the chat runtime's tool services and run threads.
std::shared_ptr<const process::ProcessRunner> new_process_runner(db::DbHandle db,
                                                                 settings::SettingsRepository settings,
                                                                 events::ProgressPublisher progress,
                                                                 ExecutionRegistry executions,
                                                                 const ChatRuntime& chat,
                                                                 std::function<void(const std::string&)> run_ended = {});

// A new state sharing every handle; no input or output, no lock.
inline AppState clone_app_state(const AppState& state) { return state; }

}  // namespace morvane::app
