/*
 * Describes the tools that work on saved processes and answers two questions about their ids:
 * whether an id belongs to the family and what effect it has. The argument schemas come from small
 * builders on top of tool_schema, which closes the argument object to unknown names, while the
 * board snapshot nested inside stays open. The effect reported by process_tool_effect has to agree
 * with the helper that builds each definition.
 */
#include "tools/process_tools.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "tools/builtin_definitions.hpp"

namespace morvane::tools {

namespace {

// Serves the membership test and the reserve below. A new tool needs its id here as well as a
// definition, and process_tool_effect must be looked at too if it only reads.
constexpr std::array<std::string_view, 5> process_tool_ids = {process_search_tool_id, process_details_tool_id,
                                                               process_create_tool_id, process_update_tool_id,
                                                               process_run_tool_id};

// The names are pushed into an explicit array, so an empty list would still come out as [] and not
// as null.
nlohmann::json tool_schema(nlohmann::json properties, std::initializer_list<std::string_view> required) {
  nlohmann::json names = nlohmann::json::array();
  for (const auto name : required) names.push_back(name);
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", std::move(names)},
          {"properties", std::move(properties)}};
}

nlohmann::json process_id_property() { return {{"type", "string"}, {"minLength", 1}}; }

// The group may be a string or an explicit null, and as no schema requires it, it may also be left
// out.
nlohmann::json group_id_property() { return {{"type", nlohmann::json::array({"string", "null"})}}; }

// Create and update take the same board; update additionally demands the processId of the process
// whose draft it replaces.
nlohmann::json board_schema(bool with_process_id) {
  nlohmann::json properties = {{"title", {{"type", "string"}, {"minLength", 1}}},
                               {"groupId", group_id_property()},
                               {"snapshot", snapshot_input_schema()}};
  if (!with_process_id) return tool_schema(std::move(properties), {"title", "snapshot"});
  properties["processId"] = process_id_property();
  return tool_schema(std::move(properties), {"processId", "title", "snapshot"});
}

// Shared by get_details and run. The version is optional, and its meaning when omitted differs:
// the draft for get_details, the current published version for run. Hence the description comes
// from the caller.
nlohmann::json version_schema(std::string_view version_description) {
  return tool_schema({{"processId", process_id_property()},
                      {"version", {{"type", "string"}, {"description", version_description}}}},
                     {"processId"});
}

}  // namespace

nlohmann::json snapshot_input_schema() {
  return {{"type", "object"},
          {"additionalProperties", true},
          {"required", {"nodes", "edges"}},
          {"properties", {{"nodes", {{"type", "array"}}}, {"edges", {{"type", "array"}}}}}};
}

std::vector<ToolDescriptor> process_tool_definitions() {
  std::vector<ToolDescriptor> definitions;
  definitions.reserve(process_tool_ids.size());
  // At least one word is needed and none may be empty, so both [] and [""] fail the schema.
  nlohmann::json words = {{"type", "array"},
                          {"items", {{"type", "string"}, {"minLength", 1}}},
                          {"minItems", 1},
                          {"description", "Search words. Use focused terms, not a full sentence."}};
  definitions.push_back(read_only_tool_definition(
      std::string(process_search_tool_id),
      "Search saved process boards by title, preview, group, version, node labels, node descriptions, steps, and "
      "configured service ids.",
      tool_schema({{"words", std::move(words)}, {"maxResults", integer_property(1, 50, 10)}}, {"words"})));
  definitions.push_back(read_only_tool_definition(
      std::string(process_details_tool_id),
      "Return the exact board JSON for a process draft or published version, with process metadata and a compact "
      "schema guide for authoring.",
      version_schema("Optional published version. Omit to inspect the current draft.")));
  definitions.push_back(write_tool_definition(
      std::string(process_create_tool_id),
      "Create a process from a complete ProcessBoardSnapshot JSON, save it as a draft, and publish it immediately.",
      board_schema(false)));
  definitions.push_back(write_tool_definition(
      std::string(process_update_tool_id),
      "Replace a process draft with a complete ProcessBoardSnapshot JSON and publish it immediately.",
      board_schema(true)));
  definitions.push_back(write_tool_definition(
      std::string(process_run_tool_id),
      "Start a detached hidden-thread run of a published process and return the run/thread identifiers.",
      version_schema("Optional published process version. Omit to use the current published version.")));
  return definitions;
}

bool is_process_tool_id(std::string_view tool_id) { return std::ranges::find(process_tool_ids, tool_id) != process_tool_ids.end(); }

std::string_view process_tool_effect(std::string_view tool_id) {
  // Any id other than the two reading tools gives "write", even one outside the family, so test
  // with is_process_tool_id first where that matters.
  return tool_id == process_search_tool_id || tool_id == process_details_tool_id ? "read_only" : "write";
}

}  // namespace morvane::tools
