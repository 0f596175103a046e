/*
 * Saves a trigger definition and, when the arguments carry a binding list, the bindings that go
 * with it, then reads the result back as JSON. Policies and processes are checked first. The
 * definition is then saved through the service if there is one, or straight to its row if not, and
 * on an update the old bindings are deleted before the given ones are inserted. Each storage step
 * is a call of its own, and the first that fails ends the save with its error text. Dispatch
 * wake-ups for deleted and saved bindings go out only when a service is present.
 */
#include "triggers/save_trigger_with_bindings.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/db_facade.hpp"
#include "process/process_library.hpp"
#include "triggers/fire_times.hpp"
#include "triggers/trigger_bindings.hpp"
#include "triggers/trigger_rows.hpp"
#include "triggers/trigger_service.hpp"
#include "utils/json/codec.hpp"

namespace morvane::triggers {

namespace {

constexpr const char* kOpBindingCheckProcess = "trigger.binding.check_process";

// A binding that cannot be saved is refused before the trigger or its old
// bindings are touched.
std::expected<void, std::string> check_bindings(const db::DbHandle& db,
                                                const std::vector<records::BindingArgs>& bindings) {
  // Policies need no database, so the whole list is tested before the first process lookup. With
  // an unknown process in the first binding and a bad policy in the second, the policy is the
  // error reported.
  for (const auto& binding : bindings) {
    if (!is_concurrency_policy(binding.concurrency_policy))
      return std::unexpected(fmt::format(fmt::runtime(kUnsupportedConcurrencyPolicy), binding.concurrency_policy));
  }
  for (const auto& binding : bindings) {
    auto found = db::db_read(db, kOpBindingCheckProcess, binding.process_id,
                             [id = binding.process_id](db::Transaction& tx) {
                               return tx.query_optional("SELECT 1 FROM processes WHERE id = ?1",
                                                        [](const db::Statement&) { return true; }, id);
                             });
    // The outer result fails when the read itself fails; the inner one is empty when no process
    // has the id.
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(fmt::format(fmt::runtime(process::kProcessNotFound), binding.process_id));
  }
  return {};
}

std::expected<TriggerRecord, std::string> save_definition(const db::DbHandle& db, const TriggerService* service,
                                                          TriggerSaveInput input) {
  if (service) return save_trigger_definition(*service, std::move(input));
  // The credential store belongs to the services: a remote trigger saved
  // without them would keep its token and key nowhere.
  if (input.kind == "remote") return std::unexpected(std::string(kRemoteTriggerNeedsServices));
  // Computed before the row is written, so a kind or configuration refused here stores nothing.
  auto next_fire_at = compute_next_fire_at(input.kind, input.config, std::chrono::system_clock::now());
  if (!next_fire_at) return std::unexpected(std::move(next_fire_at.error()));
  return save_trigger_row(db, input, *next_fire_at);
}

void announce_dispatch(const TriggerService* service, const std::string& binding_id) {
  if (service) service->events.publish_app_event(kDispatchWake, binding_id);
}

}  // namespace

std::expected<nlohmann::json, std::string> save_trigger_with_bindings(const db::DbHandle& db,
                                                                      const TriggerService* service, SaveArgs args,
                                                                      bool creating) {
  if (args.bindings)
    if (auto checked = check_bindings(db, *args.bindings); !checked) return std::unexpected(std::move(checked.error()));
  auto trigger = save_definition(db, service,
                                 TriggerSaveInput{.id = std::move(args.trigger_id),
                                                  .name = std::move(args.name),
                                                  .kind = std::move(args.kind),
                                                  .config = std::move(args.config),
                                                  .enabled = args.enabled});
  if (!trigger) return std::unexpected(std::move(trigger.error()));
  // args.trigger_id was moved from above and may have been absent, so the bindings take their
  // trigger's id from the saved record.
  const std::string& trigger_id = trigger->id;
  // An absent list leaves the stored bindings alone. A list that is present but empty removes them
  // all on an update, since the loop below then has nothing to save.
  if (args.bindings && !creating) {
    auto old = list_trigger_bindings_for_trigger(db, trigger_id);
    if (!old) return std::unexpected(std::move(old.error()));
    for (const auto& binding : *old) {
      // Because the old rows go first, a given binding that reuses an old id is inserted as a new
      // row and gets a new created_at.
      if (auto deleted = delete_trigger_binding(db, binding.id); !deleted)
        return std::unexpected(std::move(deleted.error()));
      announce_dispatch(service, binding.id);
    }
  }
  if (args.bindings) {
    for (auto& binding : *args.bindings) {
      auto saved = save_trigger_binding(db, records::TriggerBindingSaveInput{
                                                .id = std::move(binding.id),
                                                .trigger_id = trigger_id,
                                                .process_id = std::move(binding.process_id),
                                                .process_version = std::move(binding.process_version),
                                                .start_input_values = std::nullopt,
                                                .concurrency_policy = std::move(binding.concurrency_policy),
                                                .enabled = binding.enabled});
      if (!saved) return std::unexpected(std::move(saved.error()));
      announce_dispatch(service, saved->id);
    }
  }
  // Read back even when no bindings were given, so the answer shows the set as stored, with
  // process titles and in list order.
  auto bindings = list_trigger_bindings_for_trigger(db, trigger_id);
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  // The flag tells that the set was replaced, also by an empty list; on creation it is false
  // whatever was given.
  return nlohmann::json{{"trigger", morvane::json::to_json_value(*trigger)},
                        {"bindings", morvane::json::to_json_value(*bindings)},
                        {"bindingReplacement", args.bindings.has_value() && !creating}};
}

}  // namespace morvane::triggers
