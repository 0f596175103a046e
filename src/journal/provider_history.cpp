/*
 * Derives the hash that binds an epoch to its configuration, and splits a provider request into
 * its history and a hash of the remainder. The configuration hash comes from the prepared body
 * stripped of prompt, tools and history, joined with endpoint and run settings. The split cuts the
 * history array out of the body's existing text, either by scanning for it or by using offsets
 * recorded when the body was joined. Histories carry the end offset of each item, counted from the
 * opening bracket, whichever way they were made.
 */
#include "journal/provider_history.hpp"

#include <optional>

#include "journal/codecs.hpp"
#include "journal/detail/kept_configuration_hashes.hpp"
#include "settings/endpoint/provider_endpoint.hpp"
#include "model/service/model_service.hpp"
#include "model/service/provider_request.hpp"
#include "settings/settings_snapshot.hpp"
#include "utils/json/compact_members.hpp"

namespace morvane::journal {
namespace {

// Where a member sits in an object's compact text. The text is our own
// writer's, so it is valid JSON without spaces; only strings and nesting
// need following to find where a value ends.
struct CutMember {
  // The object's text without the member and one adjoining comma; owned, unlike the value, which
  // points into the text searched.
  std::string rest;
  std::string_view value;
  // Offsets into the value just past each item, before the following comma or bracket.
  std::vector<std::size_t> item_ends;
};

// Walks the top-level members in order and cuts the first one with this name, which must be an
// array. In {"a":1,"input":[1,22],"z":2} the value is [1,22], the item ends are 2 and 5, and the
// rest is {"a":1,"z":2}. An absent name, a value that is not an array or text that does not scan
// gives nullopt.
std::optional<CutMember> cut_member(std::string_view text, std::string_view name) {
  if (text.empty() || text.front() != '{') return std::nullopt;
  std::size_t i = 1;
  while (i < text.size() && text[i] == '"') {
    const std::size_t key_start = i;
    const std::size_t key_end = json::compact_string_end(text, i);
    if (key_end == std::string_view::npos || key_end >= text.size() || text[key_end] != ':') return std::nullopt;
    const std::size_t value_start = key_end + 1;
    const std::size_t value_end = json::compact_value_end(text, value_start);
    // A member's value is followed by at least the closing brace, so an end at or past the text's
    // size means it is cut short. This also keeps the later reads of text[value_end] in range.
    if (value_end == std::string_view::npos || value_end >= text.size()) return std::nullopt;
    // The end offset lies past the closing quote, so two characters are taken off to compare the
    // bare key.
    if (text.substr(key_start + 1, key_end - key_start - 2) == name) {
      CutMember cut{{}, text.substr(value_start, value_end - value_start), {}};
      if (cut.value.empty() || cut.value.front() != '[') return std::nullopt;
      // An empty array skips the loop and has no item ends. Stepping over a comma reaches the next
      // item; otherwise the position rests on the bracket and the loop stops.
      for (std::size_t at = 1; at < cut.value.size() && cut.value[at] != ']';) {
        const std::size_t end = json::compact_value_end(cut.value, at);
        if (end == std::string_view::npos || end >= cut.value.size()) return std::nullopt;
        cut.item_ends.push_back(end);
        at = cut.value[end] == ',' ? end + 1 : end;
      }
      // The member goes with the comma before it, or after it when first.
      std::size_t from = key_start, to = value_end;
      if (text[from - 1] == ',')
        --from;
      else if (text[to] == ',')
        ++to;
      cut.rest.reserve(text.size() - (to - from));
      cut.rest.append(text.substr(0, from)).append(text.substr(to));
      return cut;
    }
    // After the last member this lands on the closing brace, which is no quote, and the loop ends.
    i = text[value_end] == ',' ? value_end + 1 : value_end;
  }
  return std::nullopt;
}

}  // namespace

// A kept hash for this run and prefix is returned before any request is prepared. Otherwise the
// hash is built and kept as the last step, so a failed attempt leaves nothing behind for later
// calls.
std::expected<std::string, std::string> journal_configuration_hash(const JournalRun& run,
                                                                   const model::ModelTurnRequest& prefix) {
  if (!run.settings) return std::unexpected(std::string(model_settings_unavailable_error));
  if (auto kept = journal_kept_configuration_hash(run, prefix)) return std::move(*kept);
  // The body alone: no estimate, no text of it.
  auto prepared = model::prepare_provider_request_for_turn(*run.settings, prefix);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  nlohmann::json configuration = std::move(*prepared);
  if (!configuration.is_object()) return std::unexpected(std::string(invalid_provider_body_error));
  // The names differ by protocol, and erasing one that is absent does nothing. Leaving one in
  // would make the hash change with each new message or edited instruction.
  for (const char* member : {"input", "messages", "contents", "instructions", "system", "system_instruction", "tools"}) {
    configuration.erase(member);
  }
  const settings::ModelEndpointRecord* endpoint = model::active_model_endpoint(*run.settings);
  if (endpoint == nullptr) return std::unexpected(std::string(model_endpoint_unavailable_error));
  auto native_search = model::check_native_tool_search(*run.settings);
  if (!native_search) return std::unexpected(std::move(native_search.error()));

  // nlohmann::json sorts object keys, so the order of these assignments does not affect the hash.
  // Adding, renaming or dropping a key does, and so does a changed default; unset options are
  // written as null rather than left out.
  nlohmann::json object = nlohmann::json::object();
  object["harnessVersion"] = journal_harness_version;
  object["provider"] = endpoint->provider;
  object["protocol"] = endpoint->protocol;
  object["model"] = endpoint->model ? nlohmann::json(*endpoint->model) : nlohmann::json();
  object["nativeToolSearch"] = *native_search;
  object["endpoint"] = endpoint->id;
  object["configuration"] = std::move(configuration);
  object["mode"] = records::run_mode_label(run.mode);
  object["preloaded"] = run.preloaded;
  object["skillFilter"] = run.skill_filter ? records::run_filter_to_value(*run.skill_filter) : nlohmann::json();
  object["outputSchema"] = run.output_schema.value_or(nlohmann::json());
  // The instructions and tools follow the families on offer: switching one
  // on or off opens a new epoch rather than rewriting the exposed prefix.
  object["toolFamilies"] = journal_tool_families(run);
  std::string hash = journal_event_hash(journal_json_text(object));
  journal_keep_configuration_hash(run, prefix, hash);
  return hash;
}

// Items 1 and 22 give [1,22] with ends 2 and 5, the same offsets cut_member finds in a body. No
// items give [] and no ends.
HistoryText journal_history_text(std::span<const nlohmann::json> items) {
  HistoryText out{"[", std::nullopt, {}};
  for (const nlohmann::json& item : items) {
    if (out.item_ends.size() > 0) out.written += ',';
    out.written += journal_json_text(item);
    out.item_ends.push_back(out.written.size());
  }
  out.written += ']';
  return out;
}

// The first of the three members present is taken as the history, even if another follows. The
// object and the text must describe the same body: the object decides which member to look for,
// and the text supplies what is cut.
std::expected<ProviderHistory, std::string> journal_provider_history(const nlohmann::json& body,
                                                                     std::string_view body_text) {
  if (!body.is_object()) return std::unexpected(std::string(invalid_request_body_error));
  for (const char* member : {"input", "messages", "contents"}) {
    const auto found = body.find(member);
    if (found == body.end()) continue;
    if (!found->is_array()) return std::unexpected(std::string(invalid_provider_history_error));
    auto cut = cut_member(body_text, member);
    if (!cut) return std::unexpected(std::string(invalid_provider_history_error));
    // The value is copied into the history, so the result does not depend on the body text staying
    // alive.
    ProviderHistory split{journal_event_hash(cut->rest),
                          {std::string(cut->value), std::nullopt, std::move(cut->item_ends)}};
    return split;
  }
  return std::unexpected(std::string(missing_provider_history_error));
}

// Without a joined input this falls back to the text search. With one, the member range is removed
// for the hash and the narrower value range becomes the history, as a view into the prepared text
// with the item ends shared rather than copied.
std::expected<ProviderHistory, std::string> journal_provider_history(const model::PreparedProviderRequest& prepared) {
  if (!prepared.joined) return journal_provider_history(prepared.body, prepared.body_text);
  const model::JoinedInput& joined = *prepared.joined;
  const std::string_view text = prepared.body_text.view();
  std::string rest;
  rest.reserve(text.size() - (joined.member_end - joined.member_begin));
  rest.append(text.substr(0, joined.member_begin)).append(text.substr(joined.member_end));
  return ProviderHistory{
      journal_event_hash(rest),
      {{}, text.substr(joined.value_begin, joined.value_end - joined.value_begin), {}, joined.item_ends, joined.lineage}};
}

}  // namespace morvane::journal
