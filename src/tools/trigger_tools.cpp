/*
 * Builds the definitions of the tools that search, create, update and test-run process triggers.
 * Small helpers supply schema parts that are used in several places, and create and update draw on
 * one schema function so that their fields stay alike. The schemas are built anew on every call.
 */
#include "tools/trigger_tools.hpp"

#include <string>

#include "tools/builtin_definitions.hpp"

namespace morvane::tools {

namespace {

// minLength counts characters, so a text of one blank still satisfies this schema.
nlohmann::json non_empty_text() { return {{"type", "string"}, {"minLength", 1}}; }

// A binding needs just its process. The default here informs the caller: validate_tool_arguments
// does not look into nested bindings and fills nothing in.
nlohmann::json binding_schema() {
  return object_schema_listing_required(
      {{"id", typed_property("string")},
       {"processId", non_empty_text()},
       {"processVersion", {{"type", nlohmann::json::array({"string", "null"})}}},
       {"concurrencyPolicy", {{"type", "string"}, {"enum", {"queue", "skip", "concurrent"}}, {"default", "queue"}}},
       {"enabled", boolean_property(true)}},
      {"processId"});
}

}  // namespace

// The flag changes the required list and nothing else. Both forms declare the same properties, so
// a field added here appears in create and update together. An update must send name, kind, config
// and enabled again along with the triggerId, so it restates the trigger and does not patch single
// fields.
nlohmann::json trigger_tool_schema(bool update) {
  nlohmann::json properties = {
      {"triggerId", non_empty_text()},
      {"name", non_empty_text()},
      {"kind", {{"type", "string"}, {"enum", {"interval", "schedule", "event", "polling", "remote", "process_event"}}}},
      {"config", typed_property("object")},
      {"enabled", boolean_property(true)},
      {"bindings",
       {{"type", "array"},
        {"description", "Optional complete replacement binding set."},
        {"items", binding_schema()}}}};
  return object_schema_listing_required(
      std::move(properties), update ? std::vector<std::string>{"triggerId", "name", "kind", "config", "enabled"}
                                    : std::vector<std::string>{"name", "kind", "config"});
}

std::vector<ToolDescriptor> trigger_tool_definitions() {
  std::vector<ToolDescriptor> definitions;
  definitions.reserve(4);
  definitions.push_back(read_only_tool_definition(
      std::string(trigger_search_tool_id),
      "Search process triggers by name, kind, config JSON, status/error, and bound process titles.",
      object_schema_listing_required(
          {{"words", {{"type", "array"}, {"minItems", 1}, {"items", non_empty_text()}}},
           {"maxResults", integer_property(1, 50, 10)}},
          {"words"})));
  definitions.push_back(write_tool_definition(std::string(trigger_create_tool_id),
                                              "Create a trigger and optionally bind it to one or more processes.",
                                              trigger_tool_schema(false)));
  // "bindings" is left out of the required names because leaving it out has its own meaning: the
  // existing set stays. An empty list is also valid by the schema and stands for a replacement by
  // an empty set.
  definitions.push_back(write_tool_definition(
      std::string(trigger_update_tool_id),
      "Update a trigger. If bindings are supplied, they replace the complete binding set; if omitted, existing "
      "bindings are preserved.",
      trigger_tool_schema(true)));
  // Only the trigger's id is required. The payload's fallback is told to the model in the
  // description and is not set here.
  definitions.push_back(write_tool_definition(
      std::string(trigger_run_tool_id),
      "Test-run a trigger with an optional payload, creating trigger events and starting bound processes according "
      "to binding policies.",
      object_schema_listing_required(
          {{"triggerId", non_empty_text()},
           {"payload", typed_property("object", "Optional payload. Defaults to {\"test\": true}.")}},
          {"triggerId"})));
  return definitions;
}

}  // namespace morvane::tools
