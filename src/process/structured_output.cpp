/*
 * Derives a JSON schema from the declared output fields and checks an answer against the same
 * fields, moving its values from field names to field ids. Both directions start from
 * checked_names, whose list runs parallel to the fields, so one index serves both. Both call
 * themselves for the children of object fields, which makes names unique per level and not across
 * the whole tree.
 */
#include "process/structured_output.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "process/board_checks.hpp"
#include "utils/text.hpp"

namespace morvane::process {
namespace {

// The trimmed names of one list, each unique after normalization.
std::expected<std::vector<std::string>, std::string> checked_names(const std::vector<records::IoFieldRecord>& fields) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& field : fields) {
    std::string name(trim_unicode_whitespace(field.name));
    // The id stands in the message because there is no name to show.
    if (name.empty()) return std::unexpected(fmt::format(fmt::runtime(kBlankFieldName), field.id));
    // The normalized form is used only to find duplicates; the list keeps the trimmed spelling,
    // which becomes the schema key and the key looked up in the answer.
    if (!seen.insert(normalize_field_name(name)).second)
      return std::unexpected(fmt::format(fmt::runtime(kDuplicateOutputName), name));
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

std::expected<nlohmann::json, std::string> build_node_output_schema(const std::vector<records::IoFieldRecord>& fields) {
  auto names = checked_names(fields);
  if (!names) return std::unexpected(std::move(names.error()));
  nlohmann::json properties = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& field = fields[i];
    nlohmann::json schema;
    if (field.data_type == "json") {
      // An empty schema accepts any JSON value. It has to be set, since a default json is null and
      // not a schema.
      schema = nlohmann::json::object();
    } else if (field.data_type == "boolean" || field.data_type == "number") {
      schema = {{"type", field.data_type}};
    } else if (field.data_type == "object") {
      auto nested = build_node_output_schema(field.children);
      if (!nested) return nested;
      schema = std::move(*nested);
    } else {
      schema = {{"type", "string"}};
    }
    // Wrapping comes before the description is added, so the description belongs to the list and
    // not to its items. A number list becomes {"type": "array", "items": {"type": "number"}}.
    if (field.is_array) schema = {{"type", "array"}, {"items", std::move(schema)}};
    const std::string_view description = trim_unicode_whitespace(field.description);
    if (!description.empty()) schema["description"] = std::string(description);
    properties[(*names)[i]] = std::move(schema);
    if (field.required) required.push_back((*names)[i]);
  }
  return nlohmann::json{{"type", "object"},
                        {"additionalProperties", false},
                        {"required", std::move(required)},
                        {"properties", std::move(properties)}};
}

std::expected<nlohmann::json, std::string> validate_structured_output(const std::vector<records::IoFieldRecord>& fields,
                                                                      const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string(kOutputNotObject));
  auto names = checked_names(fields);
  if (!names) return std::unexpected(std::move(names.error()));
  nlohmann::json result = nlohmann::json::object();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& field = fields[i];
    const std::string& name = (*names)[i];
    const auto found = value.find(name);
    // Presence is about the key alone: a null member counts as found. An absent optional field
    // leaves no key in the result.
    if (found == value.end()) {
      if (field.required) return std::unexpected(fmt::format(fmt::runtime(kOutputMissingField), name));
      continue;
    }
    if (field.data_type != "object") {
      // Every type but "object" is copied as given, lists included, without comparing it with the
      // declared type.
      result[field.id] = *found;
    } else if (field.is_array) {
      if (!found->is_array()) return std::unexpected(fmt::format(fmt::runtime(kOutputFieldNotArray), name));
      nlohmann::json items = nlohmann::json::array();
      for (const nlohmann::json& element : *found) {
        // One element that fails ends the whole answer, and its error names the inner field
        // without the path to it.
        auto item = validate_structured_output(field.children, element);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      result[field.id] = std::move(items);
    } else {
      auto nested = validate_structured_output(field.children, *found);
      if (!nested) return nested;
      result[field.id] = std::move(*nested);
    }
  }
  // Each found field adds at most one member to the result, so equal sizes prove that no
  // undeclared key was given. With three members of which two are declared, 3 differs from 2 and
  // the loop names the third.
  if (value.size() != result.size()) {
    std::set<std::string> declared(names->begin(), names->end());
    std::string unexpected;
    for (const auto& [key, member] : value.items()) {
      if (declared.contains(key)) continue;
      if (!unexpected.empty()) unexpected += ", ";
      unexpected += key;
    }
    if (!unexpected.empty()) return std::unexpected(fmt::format(fmt::runtime(kOutputUnexpectedFields), unexpected));
  }
  return result;
}

std::expected<nlohmann::json, std::string> check_structured_output_shape(
    const std::vector<records::IoFieldRecord>& fields, const nlohmann::json& value) {
  // Validation runs for its verdict only: the rekeyed object and the detailed error are dropped,
  // and the caller gets the answer back under its original names.
  if (!validate_structured_output(fields, value)) return std::unexpected(std::string(kOutputShapeMismatch));
  return value;
}

}  // namespace morvane::process
