#include "app/start_services.hpp"

#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/data_folder.hpp"
#include "app/emit_event.hpp"
#include "app/delegation_frontend_events.hpp"
#include "app/file_job_task_registration.hpp"
#include "app/trigger_task_registration.hpp"
#include "chat/run_endings_service.hpp"
#include "delegation/task_recovery.hpp"
#include "documents/archives/archive_extraction.hpp"
#include "documents/archives/archive_operation.hpp"
#include "enterprise/sync_refresh_task.hpp"
#include "journal/call_cancellation.hpp"
#include "mcp/mcp_runtime_operations.hpp"
#include "process/run_recovery.hpp"
#include "updates/pending_update.hpp"
#include "utils/async/runtime.hpp"
#include "utils/ids.hpp"
#include "utils/time.hpp"

namespace morvane::app {

namespace {

// An extraction cut off by the end of the last process left its hidden
// folder beside the destination; it goes before its call is closed as
// interrupted. A folder that cannot be removed is reported and left.
std::expected<void, std::string> remove_interrupted_extractions(const db::DbHandle& db) {
  auto calls = journal::journal_unfinished_calls(db);
  if (!calls) return std::unexpected(std::move(calls.error()));
  for (const journal::UnfinishedCall& call : *calls) {
    if (call.tool != documents::kArchiveExtractTool) continue;
    if (auto removed = documents::remove_interrupted_extraction(call.call_id, call.arguments); !removed) {
      std::fprintf(stderr, "morvane: the folder of the interrupted extraction %s stays: %s\n", call.call_id.c_str(),
                   removed.error().c_str());
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> recover_interrupted_work(const ServiceContext& services,
                                                          const async::CancellationToken& closing) {
  if (auto extractions = remove_interrupted_extractions(services.db); !extractions) {
    return std::unexpected(std::move(extractions.error()));
  }
  // What an update download cut off by the end of the last process left.
  if (auto data_folder = resolve_data_folder(kAppIdentifier)) {
    updates::remove_interrupted_staging(updates::update_folder(*data_folder));
  }
  if (auto chat_runs = chat::recover_interrupted_runs(services.db); !chat_runs) {
    return std::unexpected(std::move(chat_runs.error()));
  }
  if (auto process_runs = process::recover_interrupted_process_runs(services.db); !process_runs) {
    return std::unexpected(std::move(process_runs.error()));
  }
  if (auto tasks = delegation::recover_interrupted_tasks(services.db, services.events); !tasks) {
    return std::unexpected(std::move(tasks.error()));
  }
  // Each with its result discarded: the enterprise artifact sync, the usage
  // upload (runs the last process left interrupted are reported here), and
  // the start of the enabled A2A agents and MCP servers.
  // Quitting ends a service that holds them rather than waiting out their deadline.
  const auto enterprise = services.enterprise.cancelled_by(closing);
  (void)enterprise::sync_artifacts(enterprise);
  (void)enterprise.upload_usage_if_connected();
  a2a::start_enabled_a2a_agents(services.a2a);
  return {};
}

events::AppEventEnvelope app_started_envelope() {
  return events::AppEventEnvelope{
      .id = new_prefixed_id("appevt"),
      .name = kAppStartedEvent,
      .occurred_at = utc_timestamp_now().value_or(std::string()),
      .source = "app",
      .subject_id = "desktop",
      .payload = nlohmann::json{{"app", "morvane-desktop"}},
      .origin_trigger_event_id = std::nullopt,
      .origin_process_run_id = std::nullopt,
  };
}

boost::asio::awaitable<std::expected<void, std::string>> start_services(AppState state, AppHandle shell,
                                                                        async::Runtime& runtime,
                                                                        async::CancellationToken closing) {
  // Held to the end: it serialises concurrent starts and is the once-only mark.
  auto guard = co_await state.services_started.lock();
  if (guard.started()) co_return std::expected<void, std::string>{};

  auto recovery = [services = state.services, closing] { return recover_interrupted_work(services, closing); };
  auto recovered = co_await runtime.run_blocking(std::move(recovery));
  if (!recovered) co_return std::unexpected(recovered.error().text());
  if (!*recovered) co_return std::unexpected(std::move(recovered->error()));

  // Enabled MCP servers start once the interrupted work is recovered; each
  // failed start is recorded as that server's status.
  // Named: g++ 12 destroys a capturing lambda written inside a co_await
  // expression twice, which released these handles once too often.
  auto start_mcp = [repo = state.mcp] { mcp::start_enabled_mcp_servers(repo); };
  auto mcp_started = co_await runtime.run_blocking(std::move(start_mcp));
  if (!mcp_started) co_return std::unexpected(mcp_started.error().text());

  co_await state.supervisor.activate_supervisor();

  // The trigger tasks come first, each with its own subscription.
  if (auto trigger_tasks = co_await register_trigger_tasks(state, shell, runtime); !trigger_tasks) {
    co_return std::unexpected(std::move(trigger_tasks.error()));
  }

  // Subscribes only now, so the changes of the recovery above are not forwarded.
  if (auto forwarding = co_await register_delegation_frontend_events_task(state, shell); !forwarding) {
    co_return std::unexpected(std::move(forwarding.error()));
  }

  // A false answer (the task is still registered from an earlier, partly
  // failed start) is no failure: only the missing tasks are added.
  if (auto file_jobs = co_await register_file_job_task(state, runtime); !file_jobs) {
    co_return std::unexpected(std::move(file_jobs.error()));
  }

  TaskBody refresh_body = [service = state.enterprise, shell,
                           &runtime](async::CancellationToken token) -> boost::asio::awaitable<TaskResult> {
    // The task's end also ends a sync waiting on the service.
    enterprise::ArtifactRefresh refresh{
        .sync = [service = service.cancelled_by(token)] { return enterprise::sync_artifacts(service); },
        .announce = [shell](const enterprise::EnterpriseSyncResult& result) {
          emit_event(shell, enterprise::kEventArtifactsSynced, result);
        },
    };
    co_await enterprise::artifact_refresh_task(refresh, runtime, std::move(token));
    co_return TaskResult{};
  };
  if (auto registered = co_await state.supervisor.register_task(enterprise::kArtifactRefreshTaskName,
                                                                std::move(refresh_body));
      !registered) {
    co_return std::unexpected(std::move(registered.error()));
  }

  state.events.publish_app_envelope(app_started_envelope());
  guard.mark_started();
  co_return std::expected<void, std::string>{};
}

}  // namespace morvane::app
