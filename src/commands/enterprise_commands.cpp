/*
 * Registers the commands for the enterprise connection, the artifact sync and the quality runs.
 * Except for reading the active connection and saving the account, every handler calls the service
 * through cancelled_by(closing), which ties the call to the cancellation token supplied by
 * closing_arg. Most return the service's answer unchanged; the portal link is rebuilt as another
 * record, and the sync also starts servers and agents and may emit an event.
 */
#include "commands/enterprise_commands.hpp"

#include "app/app_state.hpp"
#include "app/command_builders.hpp"
#include "app/emit_event.hpp"
#include "enterprise/enterprise.hpp"
#include "enterprise/quality_records.hpp"
#include "mcp/mcp_runtime_operations.hpp"

namespace morvane::commands {

using app::AppHandle;
using app::AppState;
using app::closing_arg;
using app::page_arg;
using app::pool_command;
using app::state_arg;
namespace e = enterprise;

void register_enterprise_commands(app::CommandTable& table) {
  table.add(pool_command(
      "get_enterprise_connection", [](AppState state) { return state.enterprise.load_active_connection(); },
      state_arg));

  table.add(pool_command(
      "save_enterprise_account",
      [](e::EnterpriseAccountInput input, AppState state) { return state.enterprise.save_account(input); },
      page_arg<e::EnterpriseAccountInput>("input"), state_arg));

  // cancelled_by has to come first in the chain, because connect must run on the object it returns
  // for the token to apply. A new command that should stop with this token needs both closing_arg
  // and this wrapping.
  table.add(pool_command(
      "connect_enterprise",
      [](e::EnterpriseConnectInput input, AppState state, async::CancellationToken closing) {
        return state.enterprise.cancelled_by(closing).connect(input);
      },
      page_arg<e::EnterpriseConnectInput>("input"), state_arg, closing_arg));

  table.add(pool_command(
      "disconnect_enterprise",
      [](AppState state, async::CancellationToken closing) { return state.enterprise.cancelled_by(closing).disconnect(); },
      state_arg, closing_arg));

  // The service's link is copied field by field into EnterprisePortalLink, so the page receives
  // just url and expires_at. A field added to the service's record does not reach the page until
  // it is added here.
  table.add(pool_command(
      "get_enterprise_portal_link",
      [](AppState state, async::CancellationToken closing) -> std::expected<e::EnterprisePortalLink, std::string> {
        auto link = state.enterprise.cancelled_by(closing).portal_link();
        if (!link) return std::unexpected(std::move(link.error()));
        return e::EnterprisePortalLink{.url = std::move(link->url), .expires_at = std::move(link->expires_at)};
      },
      state_arg, closing_arg));

  // The order matters: a failed sync returns at once, so nothing is started and no event goes out.
  // After a successful one the enabled MCP servers and A2A agents are started even when synced is
  // false, and only then is the event sent, if synced is true. Listeners are therefore notified
  // after the start calls have returned, and they get the same result as the caller.
  table.add(pool_command(
      "sync_enterprise_artifacts",
      [](AppHandle handle, AppState state,
         async::CancellationToken closing) -> std::expected<e::EnterpriseSyncResult, std::string> {
        auto result = e::sync_artifacts(state.enterprise.cancelled_by(closing));
        if (!result) return result;
        mcp::start_enabled_mcp_servers(state.mcp);
        a2a::start_enabled_a2a_agents(state.a2a);
        if (result->synced) app::emit_event(handle, e::kEventArtifactsSynced, *result);
        return result;
      },
      app::app_arg(), state_arg, closing_arg));

  // The quality commands share no state in this code: the later ones find their run by the "runId"
  // the page sends, and submit_quality_step also needs a "stepId".
  table.add(pool_command(
      "prepare_quality_run",
      [](e::DesktopQualityRunPrepareInput input, AppState state, async::CancellationToken closing) {
        return state.enterprise.cancelled_by(closing).prepare_quality_run(input);
      },
      page_arg<e::DesktopQualityRunPrepareInput>("input"), state_arg, closing_arg));
  table.add(pool_command(
      "submit_quality_step",
      [](std::string run_id, std::string step_id, e::DesktopQualityStepResultInput input, AppState state,
         async::CancellationToken closing) {
        return state.enterprise.cancelled_by(closing).submit_quality_step(run_id, step_id, input);
      },
      page_arg<std::string>("runId"), page_arg<std::string>("stepId"),
      page_arg<e::DesktopQualityStepResultInput>("input"), state_arg, closing_arg));
  table.add(pool_command(
      "complete_quality_run",
      [](std::string run_id, AppState state, async::CancellationToken closing) {
        return state.enterprise.cancelled_by(closing).complete_quality_run(run_id);
      },
      page_arg<std::string>("runId"), state_arg, closing_arg));
  table.add(pool_command(
      "interrupt_quality_run",
      [](std::string run_id, AppState state, async::CancellationToken closing) {
        return state.enterprise.cancelled_by(closing).interrupt_quality_run(run_id);
      },
      page_arg<std::string>("runId"), state_arg, closing_arg));
}

}  // namespace morvane::commands
