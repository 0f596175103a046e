/*
 * Registers the commands that read and re-probe the state of the office applications. The read
 * answers from a snapshot, while recheck and recover share one path: probe, turn the table into
 * JSON, send it as an event, then answer the caller with the same table.
 */
#include "commands/office_commands.hpp"

#include "app/command_builders.hpp"
#include "documents/documents.hpp"
#include "utils/json/codec.hpp"

namespace morvane::commands {

namespace {

using documents::OfficeApplicationInput;
using documents::OfficeApplicationStatus;
using Statuses = std::vector<OfficeApplicationStatus>;

// Re-probes and tells the page; the table is answered after the event.
std::expected<Statuses, std::string> reprobe_and_announce(const std::optional<std::string>& application,
                                                          const app::AppHandle& app) {
  auto statuses = documents::reprobe_office_applications(application);
  if (!statuses) return statuses;
  // The payload is built before the event goes out, so a table that can't be written as JSON fails
  // the command and sends nothing, even though the probe itself has run.
  auto payload = json::to_json_string(*statuses);
  if (!payload) return std::unexpected(std::move(payload.error()));
  app.emit_json(documents::kOfficeStateEvent, std::move(*payload));
  return statuses;
}

}  // namespace

void register_office_commands(app::CommandTable& table) {
  table.add(app::pool_command("get_office_tool_state",
                              []() -> std::expected<Statuses, std::string> { return documents::office_state_snapshot(); }));

  table.add(app::pool_command(
      "recheck_office_tool_state",
      [](std::optional<OfficeApplicationInput> input, app::AppHandle app) {
        // A missing input and an input without an application both reach the probe as nullopt.
        return reprobe_and_announce(input ? input->application : std::nullopt, app);
      },
      app::page_arg<std::optional<OfficeApplicationInput>>("input"), app::app_arg("app")));

  table.add(app::pool_command(
      "recover_office_tool_state",
      [](OfficeApplicationInput input, app::AppHandle app) { return reprobe_and_announce(input.application, app); },
      app::page_arg<OfficeApplicationInput>("input"), app::app_arg("app")));
}

}  // namespace morvane::commands
