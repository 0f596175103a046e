/*
 * Carries out the trigger tools by routing a tool id to one of three handlers, with create and
 * update sharing the save handler. Each handler first decodes the raw JSON into its argument
 * struct, then checks what decoding leaves open, and hands back either a JSON result or an error
 * text. Search reads rows through the database handle and ranks them in memory. Saving passes on
 * the application's service if there is one, whereas a test run cannot proceed without it.
 */
#include "triggers/trigger_tool_dispatch.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "records/workspace_argument_records.hpp"
#include "triggers/save_trigger_with_bindings.hpp"
#include "triggers/trigger_bindings.hpp"
#include "triggers/trigger_rows.hpp"
#include "triggers/trigger_service.hpp"
#include "utils/json/codec.hpp"
#include "utils/search_words.hpp"
#include "utils/text.hpp"

namespace morvane::triggers {

namespace {

constexpr std::uint64_t kDefaultResults = 10;
constexpr std::uint64_t kMaxResults = 50;

// T is chosen by the handler, and its json_record gives the keys and kinds to expect. Blank or
// contradictory values get through, so the handlers test for those themselves.
template <class T>
std::expected<T, std::string> decode(const nlohmann::json& arguments) {
  return morvane::json::from_json_value<T>(arguments);
}

// What a trigger is found by, A-Z lowered: its definition as stored (a
// remote trigger's secrets are not in it) and its bound processes.
std::string search_text(const TriggerRecord& trigger, const std::vector<TriggerBindingRecord>& bindings) {
  // The config is dumped as compact JSON, so its keys can be found as well as its values. The
  // replace handler matters: with the default one, dump throws on invalid UTF-8, and one bad row
  // would break the search. The spaces keep neighbouring fields from running together into one
  // word.
  std::string text = trigger.name + " " + trigger.kind + " " +
                     trigger.config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " " +
                     trigger.last_status.value_or("") + " " + trigger.last_error.value_or("");
  for (const auto& binding : bindings) text += " " + binding.process_title + " " + binding.process_id;
  return ascii_lower(text);
}

// The score is held beside the finished JSON so that sorting need not look inside it.
struct Hit {
  std::uint64_t score = 0;
  nlohmann::json value;
};

// Loads the bindings of each trigger in turn, because process titles and ids are part of the
// searched text. One failed load fails the whole search instead of returning a partial list.
std::expected<nlohmann::json, std::string> search(const db::DbHandle& db, const nlohmann::json& arguments) {
  auto args = decode<records::SearchArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  const std::vector<std::string> words = search_query_words(args->words);
  // Tested after the words are normalized, so a list that was sent but holds nothing usable is
  // refused like an empty one.
  if (words.empty()) return std::unexpected(std::string(kTriggerSearchNeedsWord));
  const std::uint64_t limit = search_result_limit(args->max_results, kDefaultResults, kMaxResults);
  auto triggers = list_trigger_rows(db);
  if (!triggers) return std::unexpected(std::move(triggers.error()));
  std::vector<Hit> hits;
  for (const auto& trigger : *triggers) {
    auto bindings = list_trigger_bindings_for_trigger(db, trigger.id);
    if (!bindings) return std::unexpected(std::move(bindings.error()));
    WordMatch match = match_search_words(search_text(trigger, *bindings), words);
    // One matching word is enough to be listed; the score then decides the rank.
    if (match.matched.empty()) continue;
    hits.push_back(Hit{.score = match.score,
                       .value = {{"trigger", morvane::json::to_json_value(trigger)},
                                 {"bindings", morvane::json::to_json_value(*bindings)},
                                 {"score", match.score},
                                 {"matchedWords", std::move(match.matched)}}});
  }
  // Equal scores keep the list's order: enabled first, then by name.
  std::ranges::stable_sort(hits, [](const Hit& a, const Hit& b) { return a.score > b.score; });
  // Created as an explicit array so that a search without hits returns [] and not null.
  nlohmann::json results = nlohmann::json::array();
  // The cut comes after the sort, so it drops the lowest scores: 12 hits under a limit of 10 lose
  // the last two. Scores 2, 5, 2 come out as 5, then the two 2s in their listed order.
  for (std::size_t i = 0; i < hits.size() && i < limit; ++i) results.push_back(std::move(hits[i].value));
  // Echoes the words and limit actually used, which can differ from the arguments sent.
  return nlohmann::json{{"query", words}, {"maxResults", limit}, {"results", std::move(results)}};
}

// Null has two causes: no application at all, or one whose services are not built yet. The pointer
// is borrowed from the context and must not outlive it.
const TriggerService* service_of(const TriggerToolContext& context) {
  return context.application ? context.application->service.get() : nullptr;
}

std::expected<nlohmann::json, std::string> save(const db::DbHandle& db, const TriggerToolContext& context,
                                                const nlohmann::json& arguments, bool creating) {
  auto args = decode<SaveArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  // Presence alone is refused here, so even an empty triggerId fails a create. An update needs
  // more than presence: an id of only whitespace is treated as missing.
  if (creating && args->trigger_id) return std::unexpected(std::string(kCreateRefusesTriggerId));
  if (!creating && (!args->trigger_id || trim_unicode_whitespace(*args->trigger_id).empty()))
    return std::unexpected(std::string(kUpdateNeedsTriggerId));
  // The service may be null at this point; unlike a test run, saving does not refuse that here.
  return save_trigger_with_bindings(db, service_of(context), std::move(*args), creating);
}

std::expected<nlohmann::json, std::string> run(const TriggerToolContext& context, const nlohmann::json& arguments) {
  auto args = decode<RunArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  // Checked before service_of, which returns null in this case too, so that each cause gets its
  // own message. It also guards the use of context.application->emit below.
  if (!context.application) return std::unexpected(std::string(kRunNeedsApplication));
  nlohmann::json payload = args->payload.value_or(nlohmann::json{{"test", true}});
  const TriggerService* service = service_of(context);
  if (!service) return std::unexpected(std::string(kRunNeedsServices));
  // The id and payload are copied into the input because both are returned in the result
  // afterwards.
  auto events = test_fire_trigger(*service, context.application->emit,
                                  TestTriggerInput{.trigger_id = args->trigger_id, .payload = payload});
  if (!events) return std::unexpected(std::move(events.error()));
  return nlohmann::json{{"triggerId", std::move(args->trigger_id)},
                        {"payload", std::move(payload)},
                        {"events", morvane::json::to_json_value(*events)}};
}

}  // namespace

// Ids are compared exactly. The db handle serves search and save only; a test run works through
// the service in the context instead.
std::expected<nlohmann::json, std::string> trigger_tool_dispatch(const db::DbHandle& db,
                                                                 const TriggerToolContext& context,
                                                                 std::string_view tool_id, nlohmann::json arguments) {
  if (tool_id == "internal.triggers.run") return run(context, arguments);
  if (tool_id == "internal.triggers.search") return search(db, arguments);
  if (tool_id == "internal.triggers.create") return save(db, context, arguments, true);
  if (tool_id == "internal.triggers.update") return save(db, context, arguments, false);
  return std::unexpected(fmt::format(fmt::runtime(kUnsupportedTriggerTool), tool_id));
}

}  // namespace morvane::triggers
