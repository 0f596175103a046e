/*
 * Puts together the shared runtime that chat runs work from. Tool sources are wired up as
 * callbacks, the tool runtime is built from them, and the handles are then moved into one
 * immutable `ChatRuntime` with `run_chat_turn_loop` as its driver. Copies for the callbacks have
 * to be taken before those final moves.
 */
#include "app/chat_runtime/chat_runtime.hpp"

#include "a2a/a2a.hpp"
#include "app/chat_runtime/chat_run_driver.hpp"
#include "app/trigger_tool_binding.hpp"
#include "connections/browser_tool_gate.hpp"
#include "connections/connected_tool_executor.hpp"
#include "connections/google_tool_catalog.hpp"
#include "mcp/mcp.hpp"
#include "orchestrator/turn/tool_runtime.hpp"
#include "tools/builtin_tool_sources.hpp"

namespace morvane::app {

std::expected<std::shared_ptr<const ChatRuntime>, std::string> new_chat_runtime(
    db::DbHandle db, settings::SettingsRepository settings, events::ProgressPublisher progress,
    ExecutionRegistry executions, file_access::FileAccessContext file_access,
    workspace::MessageAttachmentService attachments,
    std::optional<connections::InternalToolService> internal_tools, std::optional<skills::SkillService> skills,
    std::shared_ptr<const mcp::McpRuntime> mcp_runtime, std::optional<a2a::A2aRuntime> a2a_runtime) {
  // Each closure owns its repository or handle, because it is called after this function has
  // returned and `db` and `settings` have been moved away.
  tools::ConnectionLists connections{
      .mcp_list = [repo = mcp::McpRepository{db, settings.secrets}] { return mcp::mcp_tool_views(repo); },
      .a2a_list = [db] { return a2a::a2a_tool_views(db); },
  };
  // With no agent runtime given, a default-constructed one takes its place, so the service is
  // built either way.
  auto agents = std::make_shared<const a2a::A2aToolRuntime>(
      a2a::A2aService{db, settings.secrets, a2a_runtime ? *a2a_runtime : a2a::A2aRuntime()});
  auto builtins = tools::builtin_tool_sources();
  // Without the internal service these three hooks keep what `builtin_tool_sources` gave them.
  // Each closure copies the service, as the original is moved into the runtime below.
  if (internal_tools) {
    builtins.google = [service = *internal_tools] { return connections::google_tool_definitions(service); };
    builtins.web = [service = *internal_tools] { return connections::web_tools_enabled(service); };
    builtins.browser = [service = *internal_tools] { return connections::browser_tool_definition_gate(service); };
  }
  // `progress.hub()` is read and `file_access` copied while both are intact; a missing skill
  // service becomes a null source.
  auto tools = orchestrator::turn::build_tool_runtime(std::move(connections), std::move(agents), std::move(mcp_runtime),
                                                      std::move(builtins), file_access,
                                                      std::move(attachments),
                                                      skills ? orchestrator::service_skill_source(std::move(*skills))
                                                             : nullptr,
                                                      progress.hub());
  // The one failure of this function, met before the handles are moved into a runtime.
  if (!tools) return std::unexpected(std::move(tools.error()));
  return std::make_shared<const ChatRuntime>(ChatRuntime{
      .db = std::move(db),
      .settings = std::move(settings),
      .progress = std::move(progress),
      .executions = std::move(executions),
      .tools = std::make_shared<const orchestrator::turn::ToolRuntime>(std::move(*tools)),
      .runs = std::make_shared<RunThreads>(),
      .driver = run_chat_turn_loop,
      .internal_tools = std::move(internal_tools),
      .triggers = std::make_shared<TriggerServiceCell>(),
  });
}

}  // namespace morvane::app
