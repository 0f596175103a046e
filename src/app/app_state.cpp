/*
 * Builds the program's services in dependency order and gathers them into one AppState. The
 * database comes first, then the stores and runtimes that read it, the enterprise recovery, the
 * task supervisor, the chat runtime and the process runner. These go as AppParts to a second step,
 * which derives the service context, the trigger service and the repositories. Services share
 * state through handles to the same database, event hub, execution registry and runtimes. The
 * async runtime is only borrowed, and the hooks set up here keep referring to it.
 */
#include "app/app_state.hpp"

#include <utility>

#include "app/trigger_tool_binding.hpp"
#include "app/usage_upload_task.hpp"
#include "db/kernel_shutdown.hpp"
#include "delegation/plan_runner.hpp"
#include "db/open_database.hpp"
#include "enterprise/enterprise_startup.hpp"
#include "utils/async/runtime.hpp"
#include "workspace/message_attachment_service.hpp"

namespace morvane::app {

namespace {

// The runners register from a run's thread and wait for the supervisor's answer.
std::shared_ptr<const delegation::DelegationHost> delegation_host(TaskSupervisor supervisor, async::Runtime& runtime,
                                                                  a2a::A2aService a2a) {
  auto host = std::make_shared<delegation::DelegationHost>();
  // The host keeps a bare pointer, and the function below a reference, so the runtime must outlive
  // the host and each copy of that function. The supervisor is held by value.
  host->runtime = &runtime;
  host->a2a = std::move(a2a);
  host->register_task = [supervisor = std::move(supervisor), &runtime](
                            std::string name, delegation::PlanRunnerBody body) -> std::expected<bool, std::string> {
    // Blocks the calling thread until the registration is answered, so it must not be called from
    // a thread the runtime needs to finish that work.
    auto registered = runtime.block_on(supervisor.register_task(std::move(name), std::move(body)));
    if (!registered) return std::unexpected(registered.error().text());
    return *registered;
  };
  return host;
}

}  // namespace

std::expected<AppState, std::string> build_app_state(std::filesystem::path data_folder, async::Runtime& runtime,
                                                     std::shared_ptr<platform::CredentialStore> credentials) {
  // A failure here returns directly, since there is no storage to shut down yet; later failures go
  // through fail.
  auto db = db::open_database(data_folder / kDatabaseFileName);
  if (!db) return std::unexpected(std::move(db.error()));
  // A later step that fails must not leave the kernel's threads and lock behind.
  auto fail = [&](std::string text) -> std::expected<AppState, std::string> {
    (void)db::shutdown_storage(*db);
    return std::unexpected(std::move(text));
  };
  // The handle itself is not kept. Asking for it now makes a kernel that cannot be had stop the
  // start, before any service is built on it.
  if (auto kernel = db::kernel_handle(*db); !kernel) return fail(std::move(kernel.error()));

  auto executions = ExecutionRegistry();
  // The progress publisher, the supervisor and later the trigger service all get this one hub; a
  // second hub would split their events.
  auto hub = events::new_event_hub();
  auto secret_store = secrets::SecretStore(*db, std::move(credentials));
  auto settings_repository = settings::SettingsRepository{*db, secret_store};
  // The resulting access context is shared by the attachments, the chat runtime and the finished
  // state, so it has to exist before them.
  auto access_context = file_access::ensure_internal_file_folders(data_folder, *db);
  if (!access_context) return fail(std::move(access_context.error()));
  auto file_jobs = workspace::open_file_job_store(*db, data_folder);
  if (!file_jobs) return fail(std::move(file_jobs.error()));
  auto progress = events::new_progress_publisher(hub);
  // The file job store holds the files folder it made, canonical; the
  // attachments share that root, as the workspace commands do.
  workspace::MessageAttachmentService attachments{.files_root = file_jobs->root, .file_access = *access_context};
  auto internal_tools = connections::new_internal_tool_service(*db, secret_store);
  auto skills = skills::ensure_skills_folder(data_folder, *db);
  if (!skills) return fail(std::move(skills.error()));
  // The one MCP runtime used by the enterprise recovery, the chat runtime and the final
  // repository. Creating another for one of them would give it a runtime apart from the rest.
  auto mcp_runtime = std::make_shared<const mcp::McpRuntime>(*db, secret_store, data_folder);
  auto a2a_runtime = a2a::A2aRuntime();
  // Needs the secrets, the skills and both remote runtimes, and runs before the chat runtime and
  // the process runner are built. An error from it stops the start.
  auto enterprise = enterprise::recover_enterprise_at_startup({
      .db = *db,
      .data_folder = data_folder,
      .secrets = secret_store,
      .skills = *skills,
      .mcp = mcp::McpRepository{*db, secret_store, mcp_runtime},
      .a2a = a2a::A2aService{*db, secret_store, a2a_runtime},
  });
  if (!enterprise) return fail(std::move(enterprise.error()));
  auto supervisor = new_task_supervisor(hub, runtime);
  // Every process run that ends reports usage to a connected enterprise.
  auto run_ended = [supervisor, service = *enterprise](const std::string& run_id) {
    spawn_usage_upload(supervisor, service, run_id);
  };
  // Only the attachments are moved, as nothing else uses them; the other values are still needed
  // for the parts below.
  auto built_chat = new_chat_runtime(*db, settings_repository, progress, executions, *access_context,
                                     std::move(attachments), internal_tools, *skills, mcp_runtime, a2a_runtime);
  if (!built_chat) return fail(std::move(built_chat.error()));
  // The hooks are set on a copy that can still be changed, which is then shared as const. Both
  // must be in place before the process runner is built, because that reads the delegation hook
  // from the chat runtime.
  auto chat_with_hooks = std::make_shared<ChatRuntime>(**built_chat);
  // Plan runners are supervised tasks started from the runs' tool calls.
  chat_with_hooks->delegation = delegation::bind_delegation_tools(
      delegation_host(supervisor, runtime, a2a::A2aService{*db, secret_store, a2a_runtime}));
  chat_with_hooks->process_run_ended = run_ended;
  std::shared_ptr<const ChatRuntime> chat = std::move(chat_with_hooks);
  auto processes = new_process_runner(*db, settings_repository, progress, executions, *chat, run_ended);

  // The shared locals are moved from here on only, after the last service that reads them. A
  // service added later has to be built above this point.
  AppParts parts{
      .db = *db,
      .executions = std::move(executions),
      .events = std::move(hub),
      .settings_repository = std::move(settings_repository),
      .file_access = std::move(*access_context),
      .secrets = std::move(secret_store),
      .file_jobs = std::move(*file_jobs),
      .progress = std::move(progress),
      .chat = std::move(chat),
      .internal_tools = std::move(internal_tools),
      .skills = std::move(*skills),
      .mcp_runtime = std::move(mcp_runtime),
      .a2a_runtime = std::move(a2a_runtime),
      .processes = std::move(processes),
      .enterprise = std::move(*enterprise),
      .supervisor = std::move(supervisor),
  };
  return assemble_app_state(std::move(parts), runtime);
}

// Accepts parts without an A2A runtime, internal tools, a supervisor or an MCP runtime and makes
// its own in their place. Without a process runner there is no trigger service, and the state then
// holds a null pointer for it.
AppState assemble_app_state(AppParts parts, async::Runtime& runtime) {
  ToolServices tools{.file_access = parts.file_access, .settings_repository = parts.settings_repository};
  // One service value is made and placed in both the service context and the state, so that the
  // two work on the same A2A runtime.
  a2a::A2aService a2a{parts.db, parts.secrets, parts.a2a_runtime ? *parts.a2a_runtime : a2a::A2aRuntime()};
  ServiceContext services{
      .db = parts.db,
      .executions = parts.executions,
      .events = parts.events,
      .tools = tools,
      .storage = parts.db,
      .secrets = parts.secrets,
      .file_jobs = parts.file_jobs,
      .progress = parts.progress,
      .a2a = a2a,
      .enterprise = parts.enterprise,
  };
  // The same service goes to the triggers and into the state, whether it was given or made here.
  auto internal_tools =
      parts.internal_tools ? *parts.internal_tools : connections::new_internal_tool_service(parts.db, parts.secrets);
  // The trigger service starts runs, so it comes after the process runner.
  std::shared_ptr<const triggers::TriggerService> trigger_service;
  // The chat runtime's trigger holder was handed to the runs' tools before this service could
  // exist, since the service needs the runner. Setting the holder below closes that circle.
  if (parts.processes)
    trigger_service = std::make_shared<const triggers::TriggerService>(
        triggers::new_trigger_service(parts.db, parts.processes, parts.secrets, internal_tools, parts.events));
  // The runs reach the service from here on.
  if (parts.chat && parts.chat->triggers) parts.chat->triggers->set(trigger_service);
  // The supervisor made as a fallback reports to the same event hub as the other parts. The
  // fallback MCP runtime takes the parent of the files root as its data folder: for a root of
  // "data/files" that is "data".
  return AppState{
      .tools = std::move(tools),
      .storage = parts.db,
      .secrets = parts.secrets,
      .services = std::move(services),
      .events = parts.events,
      .supervisor = parts.supervisor ? *parts.supervisor : new_task_supervisor(parts.events, runtime),
      .services_started = ServicesStarted(),
      .file_jobs = parts.file_jobs,
      .progress = parts.progress,
      .chat = parts.chat,
      .internal_tools = internal_tools,
      .mcp = mcp::McpRepository{parts.db, parts.secrets,
                                parts.mcp_runtime ? parts.mcp_runtime
                                                  : std::make_shared<const mcp::McpRuntime>(
                                                        parts.db, parts.secrets, parts.file_jobs.root.parent_path())},
      .skills = parts.skills,
      .a2a = a2a,
      .processes = parts.processes,
      .triggers = std::move(trigger_service),
      .delegation = delegation::DelegationService{parts.db, parts.events},
      .enterprise = parts.enterprise,
  };
}

// Takes its tools, internal tools, delegation and trigger holder from the chat runtime, so a
// process run works with the same services as a chat run. The chat runtime must therefore be
// complete before this call.
std::shared_ptr<const process::ProcessRunner> new_process_runner(db::DbHandle db,
                                                                 settings::SettingsRepository settings,
                                                                 events::ProgressPublisher progress,
                                                                 ExecutionRegistry executions,
                                                                 const ChatRuntime& chat,
                                                                 std::function<void(const std::string&)> run_ended) {
  // Process runs share the chat runs' threads, so that the orderly end of
  // the program waits for both alike.
  process::ProcessRunHooks hooks{
      .register_run = [executions](const std::string& run_id) -> std::expected<process::RunRegistration, std::string> {
        // A failed registration is returned as the error, and no run registration is made.
        auto registration = executions.register_execution(run_id);
        if (!registration) return std::unexpected(std::move(registration.error()));
        // The token is taken out first, because the registration is moved into the shared hold
        // right after. That hold keeps the registration alive for as long as a copy of it exists.
        auto token = registration->token();
        return process::RunRegistration{
            .token = std::move(token), .hold = std::make_shared<ExecutionRegistration>(std::move(*registration))};
      },
      .cancel_run = [executions](const std::string& run_id) { (void)executions.cancel_execution(run_id); },
      .start_thread = [runs = chat.runs](const std::string& key, std::function<void()> body) {
        // Gives false without running the body when the chat runtime has no thread set, so the
        // caller must check the answer.
        return runs && runs->start(key, std::move(body));
      },
      .trigger_tools = bound_trigger_tools(chat.triggers),
      .delegation = chat.delegation,
      .run_ended = std::move(run_ended),
  };
  return std::make_shared<const process::ProcessRunner>(process::ProcessRunner{
      .db = std::move(db),
      .settings = std::move(settings),
      .progress = std::move(progress),
      .tools = chat.tools,
      .internal_tools = chat.internal_tools,
      .hooks = std::move(hooks),
  });
}

}  // namespace morvane::app
