/*
 * Drives the desktop update from check to installation and keeps the page informed. A check asks
 * the release service, may download and verify an installer, and leaves it staged in the update
 * folder; apply later starts what was staged and ends the program. The commands share one
 * shell::Updates object, which keeps the last status and gives out the permit that stops a check
 * and an apply from overlapping. Reading the status takes no permit, so it can answer while a
 * check is running.
 */
#include "commands/update_commands.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/command_builders.hpp"
#include "app/data_folder.hpp"
#include "net/service_endpoints.hpp"
#include "shell/app_config.hpp"
#include "updates/updates.hpp"
#include "utils/json/codec.hpp"

namespace morvane::commands {

namespace {

namespace fs = std::filesystem;
using updates::DesktopUpdateStatus;

// What one command call works with: the update state shared by all three commands and the handle
// of the app to report to.
struct UpdateCall {
  std::shared_ptr<shell::Updates> state;
  app::AppHandle app;

  // Stores the status as the last one and sends it to the page.
  void publish(const DesktopUpdateStatus& status) const {
    // Storing comes first, so a status that can't be written as JSON is still kept for
    // get_desktop_update; just the event is left out.
    state->store_status(status);
    if (auto payload = json::to_json_string(status)) app.emit_json(updates::kDesktopUpdateEvent, std::move(*payload));
  }
};

// Shortest time between two progress events of a download.
constexpr std::chrono::milliseconds kProgressInterval{250};

// Starts a status in the given phase with the app's version text. Comparisons with a release use
// package_version instead.
DesktopUpdateStatus fresh_status(std::string_view phase) {
  return updates::update_status(phase, shell::app_config().version);
}

// Gives the key that update signatures are checked against, taken from the app's plugin
// configuration. In builds with MORVANE_TESTING a non-empty environment variable takes precedence;
// an empty one counts as unset.
std::expected<std::string, std::string> updater_public_key() {
#ifdef MORVANE_TESTING
  if (const char* key = std::getenv("MORVANE_TEST_UPDATER_PUBKEY"); key != nullptr && *key != '\0') return key;
#endif
  return shell::update_public_key(shell::app_config().plugins_json);
}

// Finds the update folder below the data folder without creating it; run_check makes it before
// writing.
std::expected<fs::path, std::string> update_folder() {
  auto data_folder = app::resolve_data_folder(app::kAppIdentifier);
  if (!data_folder) return std::unexpected(std::move(data_folder.error()));
  return updates::update_folder(*data_folder);
}

std::string manifest_url() {
  return endpoints::service_base_url(endpoints::OutsideService::Release) + std::string(updates::kManifestPath);
}

// The check and, when asked, the download, verification and staging; the
// status follows every step and a failure is its text.
std::expected<void, std::string> run_check(const UpdateCall& call, DesktopUpdateStatus& status, bool download,
                                           bool automatic, const async::CancellationToken& cancel) {
  const auto& running = shell::app_config().package_version;
  auto release = updates::check_for_release(manifest_url(), running, cancel);
  if (!release) return std::unexpected(std::move(release.error()));
  // Two layers are opened here: the expected says whether the check worked, the optional inside it
  // whether there is a release to offer. No offer is a success and puts the phase back to "idle".
  if (!*release) {
    status.phase = "idle";
    return {};
  }
  const updates::Release& offered = **release;
  // Channel and product are compared before anything of the release reaches the status, so a
  // mismatched release is neither shown nor downloaded.
  if (offered.channel != updates::kChannel || offered.product != updates::kProduct) {
    return std::unexpected(std::string(updates::kUnexpectedProduct));
  }
  // The caller owns this status, so these fields survive a later failure: the page then sees
  // "error" together with the version that was being fetched.
  status.version = offered.version;
  status.notes = offered.notes;
  status.phase = "available";
  // An automatic check never downloads.
  if (!download || automatic) return {};

  // The installer goes straight to a hidden file in the update folder while
  // it is hashed; it is named "setup.exe" only once its signature verified.
  auto folder = update_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (auto made = app::make_private_folder(*folder); !made) return std::unexpected(std::move(made.error()));
  // Leftovers are cleared before a new staging file is created. This relies on the permit held by
  // check_desktop_update, which keeps another check from writing here at the same time.
  updates::remove_interrupted_staging(*folder);
  auto staging = updates::InstallerStaging::create(*folder);
  if (!staging) return std::unexpected(std::move(staging.error()));

  status.phase = "downloading";
  call.publish(status);
  // A few progress events a second, whatever the size of the pieces; the
  // last state of the download is always sent.
  std::chrono::steady_clock::time_point last_sent{};
  bool unsent = false;
  auto received = updates::download_installer(
      offered.url, cancel,
      [&](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
        status.downloaded = downloaded;
        status.total = total;
        unsent = true;
        const auto now = std::chrono::steady_clock::now();
        // An event is held back if the last one is under 250 ms old and the download isn't known
        // to be complete. At 400 of 1000 bytes, 100 ms after the last event, nothing is sent; at
        // 1000 of 1000 it is sent at once. With an unknown total, the time alone decides.
        if (now - last_sent < kProgressInterval && (!total || downloaded < *total)) return;
        last_sent = now;
        unsent = false;
        call.publish(status);
      },
      [&](std::string_view piece) { return staging->write(piece); });
  // Sends the held-back progress, before the result is looked at, so a download that failed also
  // shows how far it came.
  if (unsent) call.publish(status);
  if (!received) return std::unexpected(std::move(received.error()));

  status.phase = "verifying";
  call.publish(status);
  // An installer that fails a check below is never marked pending.
  updates::remove_pending_marker(*folder);
  auto key = updater_public_key();
  if (!key) return std::unexpected(std::move(key.error()));
  // The signature is checked against the digest gathered while the pieces were written. The commit
  // below must stay after this check, since it is what makes the installer a pending update.
  if (auto verified = updates::verify_update_signature(*key, offered.signature, staging->digest()); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  const updates::Pending pending{offered.version, offered.signature, std::string(updates::kChannel)};
  if (auto staged = staging->commit(pending); !staged) return staged;
  status.phase = "ready";
  return {};
}

// Runs one check under the permit and answers with its final status. A policy that forbids
// updates, or an operation already running, is an error of the command; a check that fails gives a
// normal answer in phase "error". With download and automatic both true, it stops at "available".
std::expected<DesktopUpdateStatus, std::string> check_desktop_update(const UpdateCall& call, bool download,
                                                                     bool automatic,
                                                                     const async::CancellationToken& closing) {
  auto disabled = updates::update_policy_disabled(updates::policy_file());
  if (!disabled) return std::unexpected(std::move(disabled.error()));
  if (*disabled) return std::unexpected(std::string(updates::kUpdatesManaged));
  auto permit = call.state->try_begin();
  if (!permit) return std::unexpected(std::string(updates::kOperationRunning));
  auto cancel = call.state->begin_operation();
  // The callback holds its own copy of the token, so it doesn't refer to the local variable.
  if (!cancel) return std::unexpected(std::move(cancel.error()));
  // Quitting during a download ends it rather than waiting for it.
  auto quit_ends_it = closing.on_cancel([token = *cancel] { token.cancel(); });

  DesktopUpdateStatus status = fresh_status("checking");
  call.publish(status);
  auto outcome = run_check(call, status, download, automatic, *cancel);
  // The operation is closed before the outcome is examined, so a failed check closes it as well.
  if (auto ended = call.state->end_operation(); !ended) return std::unexpected(std::move(ended.error()));
  if (!outcome) {
    status.phase = "error";
    status.message = std::move(outcome.error());
  }
  call.publish(status);
  return status;
}

// Answers from the last stored status if there is one. Otherwise, as on the first call after a
// start, it works the status out from the update folder and publishes it, which also stores it for
// the next call.
std::expected<DesktopUpdateStatus, std::string> get_desktop_update(const UpdateCall& call) {
  auto disabled = updates::update_policy_disabled(updates::policy_file());
  if (!disabled) return std::unexpected(std::move(disabled.error()));
  // A managed installation is a status here, not an error as in the other two commands.
  if (*disabled) {
    auto managed = fresh_status("managed");
    call.publish(managed);
    return managed;
  }
  auto last = call.state->last_status();
  if (!last) return std::unexpected(std::move(last.error()));
  // The stored status is returned without a new event.
  if (*last) return **last;

  DesktopUpdateStatus status = fresh_status("idle");
  auto folder = update_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::error_code error;
  // The error_code overload doesn't throw; a marker that can't be examined counts as absent and
  // gives "idle".
  if (!fs::exists(*folder / updates::kPendingName, error)) {
    call.publish(status);
    return status;
  }
  const auto& running = shell::app_config().package_version;
  if (auto pending = updates::read_pending_if_valid(*folder)) {
    auto version = parse_semantic_version(pending->version);
    // With 1.4.0 running, a staged 1.4.0 or 1.3.0 is removed and the phase is "idle", while a
    // staged 1.5.0 goes on to the full load below. A version that can't be parsed also goes on, so
    // the load decides what is reported.
    if (version && compare_versions(*version, running) <= 0) {
      // This installation has caught up with what was staged.
      updates::remove_staged_update(*folder);
      call.publish(status);
      return status;
    }
  }
  // The key is passed on as an expected, so a missing key is left to load_pending_update to deal
  // with. Its failure becomes the text of an "error" status.
  auto loaded = updates::load_pending_update(*folder, running, updater_public_key());
  if (loaded) {
    status.phase = "ready";
    status.version = loaded->version;
  } else {
    status.phase = "error";
    status.message = std::move(loaded.error());
  }
  call.publish(status);
  return status;
}

// Starts the staged installer and ends the program in order; refused while
// agent runs are active. Nothing staged is deleted.
std::expected<void, std::string> apply_desktop_update(const UpdateCall& call, const app::AppState& state) {
  auto disabled = updates::update_policy_disabled(updates::policy_file());
  if (!disabled) return std::unexpected(std::move(disabled.error()));
  if (*disabled) return std::unexpected(std::string(updates::kUpdatesManaged));
  // Held until this body returns: every rejection below gives it back.
  auto permit = call.state->try_begin();
  if (!permit) return std::unexpected(std::string(updates::kOperationRunning));
  auto folder = update_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  const app::ExecutionRegistry& executions = state.services.executions;
  // The two callbacks set and clear the restart mark in the execution registry. They capture the
  // registry by reference, which lives in the state for the whole call.
  auto installed = updates::install_staged_update(
      *folder, shell::app_config().package_version, updater_public_key(),
      updates::InstallSteps{[&] { return executions.begin_update_restart(); },
                            [&] { executions.clear_update_restart(); }, nullptr});
  if (!installed) return std::unexpected(std::move(installed.error()));
  // Published before the exit is requested and only after the installation step succeeded, so a
  // refusal leaves the last status as it was.
  call.publish(fresh_status("installing"));
  call.app.exit(0);
  return {};
}

}  // namespace

// The lambdas each keep a shared_ptr to the same Updates object, which therefore lives as long as
// the table's commands and carries the permit and last status between them.
void register_update_commands(app::CommandTable& table, std::shared_ptr<shell::Updates> updates) {
  table.add(app::pool_command(
      "check_desktop_update",
      [updates](bool download, bool automatic, app::AppHandle app, async::CancellationToken closing) {
        return check_desktop_update(UpdateCall{updates, std::move(app)}, download, automatic, closing);
      },
      app::page_arg<bool>("download"), app::page_arg<bool>("automatic"), app::app_arg("app"), app::closing_arg));
  table.add(app::pool_command(
      "get_desktop_update",
      [updates](app::AppHandle app) { return get_desktop_update(UpdateCall{updates, std::move(app)}); },
      app::app_arg("app")));
  table.add(app::pool_command(
      "apply_desktop_update",
      [updates](app::AppHandle app, app::AppState state) {
        return apply_desktop_update(UpdateCall{updates, std::move(app)}, state);
      },
      app::app_arg("app"), app::state_arg));
}

}  // namespace morvane::commands
