/*
 * Builds the descriptors of the delegation tools, with a JSON input schema for each. Small helpers
 * return schema fragments, further functions wrap them into object schemas, and
 * delegation_tool_definitions joins each schema to an id, a description and an effect. Every call
 * builds fresh values and keeps no state. Bounds are only stated in the schemas; this code checks
 * no arguments against them.
 */
#include "tools/delegation_tools.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "tools/builtin_definitions.hpp"

namespace morvane::tools {

namespace {

nlohmann::json text() { return {{"type", "string"}}; }
// Allows an explicit null besides text. Whether the key may be left out is a separate matter,
// settled by the required list of the enclosing object.
nlohmann::json optional_text() { return {{"type", nlohmann::json::array({"string", "null"})}}; }
nlohmann::json integer() { return {{"type", "integer"}}; }
// Both ends are inclusive: bounded_integer(1, 20) accepts 1 and 20 but not 0 or 21.
nlohmann::json bounded_integer(std::int64_t minimum, std::int64_t maximum) {
  return {{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
}
nlohmann::json text_list() { return {{"type", "array"}, {"items", text()}}; }
// With no "items" the elements may be of any type, unlike those of text_list.
nlohmann::json list() { return {{"type", "array"}}; }
// An empty schema object accepts every JSON value, null included. A default-made json would be
// null, which is no schema.
nlohmann::json any_value() { return nlohmann::json::object(); }
// A given string must equal one of the values exactly, case included.
nlohmann::json one_of(std::initializer_list<std::string_view> values) {
  nlohmann::json listed = nlohmann::json::array();
  for (const auto value : values) listed.push_back(value);
  return {{"enum", std::move(listed)}};
}

// Sends every tool of the list through exclusive_tool_definition, so one added this way gets the
// same call rules as the rest.
ToolDescriptor new_tool_definition(std::string id, std::string description, std::string effect,
                                   nlohmann::json input_schema) {
  return exclusive_tool_definition(std::move(id), std::move(description), std::move(effect), std::move(input_schema));
}

// One element of dispatch's "tasks" array. Three keys must be present and the others may be
// omitted, but null fits only parentTaskId, maxCostMicros and outputSchema, whose empty schema
// takes anything. contextTurns runs from 1 to 20; the other integers state no range.
nlohmann::json task_item_schema() {
  return {{"type", "object"},
          {"required", {"objective", "assignedCapabilityId", "delegationMode"}},
          {"properties",
           {{"parentTaskId", optional_text()},
            {"objective", text()},
            {"assignedCapabilityId", text()},
            {"delegationMode", one_of({"local", "a2a"})},
            {"contextPolicy", one_of({"none", "recent", "all"})},
            {"contextTurns", bounded_integer(1, 20)},
            {"dependencies", text_list()},
            {"allowedCapabilityIds", text_list()},
            {"forbiddenCapabilityIds", text_list()},
            {"preloadedCapabilityIds", text_list()},
            {"inputArtifactIds", text_list()},
            {"outputSchema", any_value()},
            {"completionCriteria", list()},
            {"approvalLevel", text()},
            {"maxAttempts", integer()},
            {"timeoutSeconds", integer()},
            {"maxModelTurns", integer()},
            {"maxToolCalls", integer()},
            {"maxTokens", integer()},
            {"maxCostMicros", {{"type", nlohmann::json::array({"integer", "null"})}}}}}};
}

}  // namespace

// Every name in required must also be a key of properties: in a closed schema, a name missing
// there could neither be left out nor given.
nlohmann::json delegation_tool_schema_object(const std::vector<std::string>& required, nlohmann::json properties) {
  return object_schema_listing_required(std::move(properties), required);
}

// For "planId" this gives one property of that name and the required list ["planId"]. The
// minLength of 1 refuses an empty string, which text() would accept.
nlohmann::json delegation_tool_schema_property(std::string_view name) {
  return delegation_tool_schema_object({std::string(name)},
                                       {{std::string(name), {{"type", "string"}, {"minLength", 1}}}});
}

// Only taskId and content must be given, and content may be any JSON value, even null. Two tools
// share this schema, so a change made for one reaches the other.
nlohmann::json delegation_message_schema() {
  return delegation_tool_schema_object(
      {"taskId", "content"},
      {{"taskId", text()},
       {"senderTaskId", optional_text()},
       {"kind", one_of({"instruction", "follow_up", "input", "result", "status"})},
       {"content", any_value()}});
}

std::vector<ToolDescriptor> delegation_tool_definitions() {
  std::vector<ToolDescriptor> tools;
  // Matches the push_back calls below; it only saves reallocation, so a further tool would still
  // fit.
  tools.reserve(14);
  // The tool takes no arguments. Its properties are an explicit empty object, since bare braces
  // would make a JSON null.
  tools.push_back(new_tool_definition("internal.delegation.list_agents",
                                      "List available local and remote worker capabilities.", "read_only",
                                      delegation_tool_schema_object({}, nlohmann::json::object())));
  tools.push_back(new_tool_definition(
      "internal.delegation.create_plan", "Create a durable delegation task plan owned by the current root run.",
      "write",
      delegation_tool_schema_object({"rootRunId", "objective"}, {{"rootRunId", text()},
                                                                  {"conversationId", optional_text()},
                                                                  {"processRunId", optional_text()},
                                                                  {"objective", text()}})));
  // One to three tasks fit in a call, so five tasks need at least two dispatches, for example
  // three and then two.
  tools.push_back(new_tool_definition(
      "internal.delegation.dispatch",
      "Persist and dispatch one or more independent child assignments under the concurrency and depth limits.",
      "write",
      delegation_tool_schema_object(
          {"planId", "tasks"},
          {{"planId", text()},
           {"tasks", {{"type", "array"}, {"minItems", 1}, {"maxItems", 3}, {"items", task_item_schema()}}}})));
  // Only planId is required. afterSequence may be 0, and a timeout of 300 seconds fits the schema
  // while 301 does not.
  tools.push_back(new_tool_definition(
      "internal.delegation.await_event",
      "Wait without model turns for the next durable task event, bounded by timeoutSeconds.", "read_only",
      delegation_tool_schema_object({"planId"}, {{"planId", text()},
                                                 {"afterSequence", {{"type", "integer"}, {"minimum", 0}}},
                                                 {"timeoutSeconds", bounded_integer(1, 300)}})));
  tools.push_back(new_tool_definition(
      "internal.delegation.get_status",
      "Get the durable plan, task tree, states, limits, and latest event sequence.", "read_only",
      delegation_tool_schema_property("planId")));
  tools.push_back(new_tool_definition("internal.delegation.send_message",
                                      "Send additional structured instructions or input to an active task.", "write",
                                      delegation_message_schema()));
  tools.push_back(new_tool_definition("internal.delegation.assign_followup",
                                      "Assign structured follow-up work to an existing task.", "write",
                                      delegation_message_schema()));
  // At least one id must be listed, but unlike dispatch's tasks the array has no upper count.
  tools.push_back(new_tool_definition(
      "internal.delegation.cancel", "Cancel tasks that are no longer needed and release their reservations.",
      "write",
      delegation_tool_schema_object({"taskIds"},
                                    {{"taskIds", {{"type", "array"}, {"minItems", 1}, {"items", text()}}}})));
  tools.push_back(new_tool_definition("internal.delegation.retry",
                                      "Retry a failed, cancelled, or timed-out task within its attempt limit.",
                                      "write", delegation_tool_schema_property("taskId")));
  tools.push_back(new_tool_definition("internal.delegation.read_artifact",
                                      "Read a versioned delegation artifact by id.", "read_only",
                                      delegation_tool_schema_property("artifactId")));
  // content is required yet unrestricted, while provenance, if given, must be a JSON object.
  // taskId may be omitted or null, as an artifact can belong to a plan alone.
  tools.push_back(new_tool_definition(
      "internal.delegation.write_artifact", "Write a versioned structured artifact for a plan or task.", "write",
      delegation_tool_schema_object({"planId", "logicalName", "content"}, {{"planId", text()},
                                                                           {"taskId", optional_text()},
                                                                           {"logicalName", text()},
                                                                           {"mediaType", text()},
                                                                           {"content", any_value()},
                                                                           {"provenance", {{"type", "object"}}}})));
  // mode may be omitted but not null, while expiresAt may be either; its schema states no text
  // format.
  tools.push_back(new_tool_definition(
      "internal.delegation.reserve_resource", "Reserve a shared file or business resource before a child writes it.",
      "write",
      delegation_tool_schema_object({"planId", "taskId", "resourceKey"}, {{"planId", text()},
                                                                          {"taskId", text()},
                                                                          {"resourceKey", text()},
                                                                          {"mode", one_of({"write", "exclusive"})},
                                                                          {"expiresAt", optional_text()}})));
  tools.push_back(new_tool_definition("internal.delegation.release_resource", "Release a resource reservation.",
                                      "write", delegation_tool_schema_property("reservationId")));
  // evidence may be left out, but when given it must be an array; its elements can take any form.
  tools.push_back(new_tool_definition(
      "internal.delegation.record_decision", "Record an auditable orchestration decision and its evidence.", "write",
      delegation_tool_schema_object({"planId", "decisionType", "rationale"}, {{"planId", text()},
                                                                              {"taskId", optional_text()},
                                                                              {"decisionType", text()},
                                                                              {"rationale", text()},
                                                                              {"evidence", list()}})));
  return tools;
}

}  // namespace morvane::tools
