/*
 * Checks the values a run is launched with against the Start node's input fields and returns the
 * accepted ones keyed by field id. validate_start_inputs bounds the size, finds the Start node and
 * passes each field to check_member, which settles presence and list shape and leaves single
 * values to check_io_value_type. For object fields the two helpers call each other, so the
 * recursion goes as deep as the declared children, not as deep as the given value. The first
 * failure ends the check.
 */
#include "process/start_inputs.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/text.hpp"

namespace morvane::process {
namespace {

// Null, a blank text, an empty list or object counts as not given.
bool value_counts(const nlohmann::json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !trim_unicode_whitespace(value.get_ref<const std::string&>()).empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  // Numbers and booleans count whatever their value, so 0 and false satisfy a required field.
  return true;
}

// One field of a Start node or an object's children; `out` takes the value
// when it passes.
std::expected<void, std::string> check_member(const records::IoFieldRecord& field, const nlohmann::json& object,
                                              const std::string& label, nlohmann::json* out) {
  const auto found = object.find(field.id);
  if (found == object.end() || !value_counts(*found)) {
    // An optional field that does not count is skipped before its type is looked at: "" for an
    // optional number passes and is left out of the result.
    if (field.required) return std::unexpected(fmt::format(fmt::runtime(kStartInputRequired), label));
    return {};
  }
  if (!field.is_array) {
    if (auto checked = check_io_value_type(field, *found, label); !checked) return checked;
  } else {
    if (!found->is_array()) return std::unexpected(fmt::format(fmt::runtime(kStartInputNotArray), label));
    // Elements skip value_counts: for a required text list [] fails as missing, [""] passes and
    // [null] fails as not text.
    for (const nlohmann::json& element : *found) {
      if (auto checked = check_io_value_type(field, element, label); !checked) return checked;
    }
  }
  // Children are checked with a null `out`, so an object is copied whole here, undeclared members
  // included, while undeclared members at the top level are dropped.
  if (out) (*out)[field.id] = *found;
  return {};
}

}  // namespace

std::string io_field_display_name(const records::IoFieldRecord& field) {
  const std::string_view name = trim_unicode_whitespace(field.name);
  return name.empty() ? field.id : std::string(name);
}

std::expected<void, std::string> check_io_value_type(const records::IoFieldRecord& field, const nlohmann::json& value,
                                                     std::string_view label) {
  const std::string& type = field.data_type;
  auto fail = [&](const char* text) { return std::unexpected(fmt::format(fmt::runtime(text), label)); };
  // The date and binary types are checked for being a string only; their format is not parsed.
  if (type == "text" || type == "date" || type == "datetime" || type == "binary") {
    if (!value.is_string()) return fail(kStartInputNotText);
    return {};
  }
  if (type == "number") {
    if (!value.is_number()) return fail(kStartInputNotNumber);
    return {};
  }
  if (type == "boolean") {
    if (!value.is_boolean()) return fail(kStartInputNotBoolean);
    return {};
  }
  if (type == "json") return {};
  if (type == "object") {
    if (!value.is_object()) return fail(kStartInputNotObject);
    for (const auto& child : field.children) {
      const std::string child_label = fmt::format("{}.{}", label, io_field_display_name(child));
      if (auto checked = check_member(child, value, child_label, nullptr); !checked) return checked;
    }
    return {};
  }
  return std::unexpected(fmt::format(fmt::runtime(kStartInputUnsupported), label, type));
}

std::expected<nlohmann::json, std::string> validate_start_inputs(const std::vector<records::FlowNodeRecord>& nodes,
                                                                 const std::optional<nlohmann::json>& values) {
  // Measured before the Start node is looked up, so oversized values are refused even when no
  // input is declared. Exactly 1048576 bytes still passes.
  if (values && values->dump().size() > kMaxStartValuesBytes) return std::unexpected(std::string(kStartValuesTooLarge));
  nlohmann::json accepted = nlohmann::json::object();
  const records::FlowNodeRecord* start = nullptr;
  for (const auto& node : nodes) {
    if (node.id == records::kStartNodeId) {
      start = &node;
      break;
    }
  }
  if (!start || !start->start_settings || start->start_settings->inputs.empty()) return accepted;
  // Absent and null values become an empty object, so a required field is reported by its name
  // instead of the whole input failing as not an object.
  const nlohmann::json given = values && !values->is_null() ? *values : nlohmann::json::object();
  if (!given.is_object()) return std::unexpected(std::string(kStartValuesNotObject));
  for (const auto& field : start->start_settings->inputs) {
    if (auto checked = check_member(field, given, io_field_display_name(field), &accepted); !checked)
      return std::unexpected(std::move(checked.error()));
  }
  return accepted;
}

}  // namespace morvane::process
