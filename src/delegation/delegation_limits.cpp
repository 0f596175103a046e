/*
 * Checks the size of delegation input and turns records into JSON. The checks return nothing on
 * success and a finished sentence on failure, which callers pass on as it is. Limits are inclusive
 * and count bytes; JSON values are measured by their serialized text. The text and list checks
 * build on the plain length check, so the wording of a refusal is the same throughout.
 */
#include "delegation/delegation_limits.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/json/codec.hpp"
#include "utils/text.hpp"

namespace morvane::delegation {

namespace {

// Returns the bare unexpected so that it converts to the result type of each check. Example:
// "capabilityId exceeds the 512-byte limit."
std::unexpected<std::string> over_limit(std::string_view name, std::size_t limit) {
  return std::unexpected(fmt::format("{} exceeds the {}-byte limit.", name, limit));
}

}  // namespace

// Blankness is judged on the trimmed text but length on the original, so surrounding blanks count
// towards the limit.
std::expected<void, std::string> ensure_text_within_limit(std::string_view name, std::string_view value,
                                                          std::size_t limit) {
  if (trim_unicode_whitespace(value).empty()) return std::unexpected(fmt::format("{} must not be empty.", name));
  return ensure_length_within_limit(name, value, limit);
}

// Accepts empty text; use ensure_text_within_limit where a value is required.
std::expected<void, std::string> ensure_length_within_limit(std::string_view name, std::string_view value,
                                                            std::size_t limit) {
  if (value.size() > limit) return over_limit(name, limit);
  return {};
}

// Here the limit comes before the name, the reverse of the text checks. A value that cannot be
// serialized is refused, as its size is unknown.
std::expected<void, std::string> ensure_json_within_limit(const nlohmann::json& value, std::size_t limit,
                                                          std::string_view name) {
  auto text = json::to_json_string(value);
  if (!text) return std::unexpected(fmt::format("Failed to validate {}: {}", name, text.error()));
  if (text->size() > limit) return over_limit(name, limit);
  return {};
}

// The list is measured as one text, so many small values can exceed the limit together.
std::expected<void, std::string> ensure_json_list_within_limit(const std::vector<nlohmann::json>& values,
                                                               std::string_view name) {
  auto text = json::to_json_string(values);
  if (!text) return std::unexpected(fmt::format("Failed to validate {}: {}", name, text.error()));
  if (text->size() > kStructuredValueBytes) return over_limit(name, kStructuredValueBytes);
  return {};
}

// An empty list passes and duplicates are not looked for. The first bad item ends the check, and
// the message names the list, not the item.
std::expected<void, std::string> ensure_id_list_within_limit(const std::vector<std::string>& values,
                                                             std::string_view name) {
  if (values.size() > kListItems)
    return std::unexpected(fmt::format("{} cannot contain more than {} items.", name, kListItems));
  for (const auto& value : values) {
    if (auto checked = ensure_text_within_limit(name, value, kIdentifierBytes); !checked) return checked;
  }
  return {};
}

// Returns a trimmed copy: " p1 " gives "p1". A missing key, a number, a blank string and arguments
// that are no object all give the same refusal.
std::expected<std::string, std::string> required_string_argument(const nlohmann::json& arguments,
                                                                 std::string_view key) {
  if (arguments.is_object()) {
    auto found = arguments.find(key);
    if (found != arguments.end() && found->is_string()) {
      auto trimmed = trim_unicode_whitespace(found->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::unexpected(fmt::format("Argument '{}' is required.", key));
}

// These named functions can be handed over as converters without choosing a template argument or
// an overload.
nlohmann::json plan_to_json(const DelegationPlan& plan) { return json::to_json_value(plan); }
nlohmann::json task_to_json(const DelegationTask& task) { return json::to_json_value(task); }
nlohmann::json task_list_to_json(const std::vector<DelegationTask>& tasks) { return json::to_json_value(tasks); }
nlohmann::json message_to_json(const DelegationMessage& message) { return json::to_json_value(message); }
nlohmann::json artifact_to_json(const DelegationArtifact& artifact) { return json::to_json_value(artifact); }
nlohmann::json reservation_to_json(const ResourceReservation& reservation) {
  return json::to_json_value(reservation);
}

}  // namespace morvane::delegation
