/*
 * Builds the fixed descriptors of the system tools and turns a search call's query into a flat
 * list of words. The tool functions write a JSON schema by hand and move it into builtin_tool,
 * whose last two flags are concurrency_safe and then exclusive. Nothing is shared between calls,
 * so a caller owns what it gets. The query check reads the raw arguments and does not depend on
 * the schema having been applied first.
 */
#include "tools/system_tools.hpp"

#include <nlohmann/json.hpp>

#include "utils/text.hpp"

namespace morvane::tools {

namespace {

ToolDescriptor capabilities_search() {
  nlohmann::json query = {
      {"type", "array"},
      {"items", {{"type", "string"}, {"minLength", 1}}},
      {"minItems", 1},
      {"maxItems", 8},
      {"description", "Focused search words, not a sentence. Use distinctive terms from the task."}};
  nlohmann::json cursor = {{"type", "string"},
                           {"description", "Opaque nextCursor returned by the previous search page."}};
  nlohmann::json schema = {{"type", "object"},
                           {"additionalProperties", false},
                           {"required", {"query"}},
                           {"properties", {{"query", std::move(query)}, {"cursor", std::move(cursor)}}}};
  // The tool changes run state, so it is marked not concurrency safe and exclusive; read_skill
  // below has the two flags the other way round. The id doubles as the name, so both lookups in
  // resolve_visible_tool accept the same text.
  return builtin_tool(ToolKind::System, std::string(capabilities_search_tool_id),
                      std::string(capabilities_search_tool_id),
                      "Search visible skills, tools and agents. Returns complete callable definitions with pagination; "
                      "no schema inspection step is needed.",
                      "state", std::move(schema), false, true);
}

ToolDescriptor read_skill() {
  nlohmann::json schema = {{"type", "object"},
                           {"additionalProperties", false},
                           {"required", {"id"}},
                           {"properties", {{"id", {{"type", "string"}, {"minLength", 1}}}}}};
  return builtin_tool(ToolKind::System, std::string(read_skill_tool_id), std::string(read_skill_tool_id),
                      "Read the full instructions and resource listing of one visible skill selected by search.",
                      "read_only", std::move(schema), true, false);
}

}  // namespace

std::vector<ToolDescriptor> define_capabilities_search_tool() {
  // The last entry comes from the public function, so this list and a caller that asks for the
  // invoke tool alone get the same definition.
  return {capabilities_search(), read_skill(), define_invoke_tool()};
}

ToolDescriptor define_invoke_tool() {
  // The outer object is closed to two names. The parameters of the invoked capability belong
  // inside "arguments", whose content validate_tool_arguments does not look into.
  nlohmann::json schema = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"capabilityId", "arguments"}},
      {"properties", {{"capabilityId", {{"type", "string"}, {"minLength", 1}}}, {"arguments", {{"type", "object"}}}}}};
  return builtin_tool(ToolKind::System, std::string(invoke_tool_id), std::string(invoke_tool_id),
                      "Invoke one discovered capability with its exact input schema. Request multiple independent "
                      "calls together; the executor schedules them.",
                      "state", std::move(schema), false, true);
}

ToolDescriptor update_task_tool_definition() {
  // Null is allowed beside a string because an objective, a completion condition or a next action
  // may not exist, while its key must still be sent.
  const nlohmann::json text = {{"type", {"string", "null"}}, {"maxLength", 2000}};
  // There is no minItems, so an empty list is valid and is how a call says that nothing is
  // completed or pending.
  const nlohmann::json list = {
      {"type", "array"}, {"maxItems", 32}, {"items", {{"type", "string"}, {"minLength", 1}, {"maxLength", 2000}}}};
  // The six names are all required, so an update carries the whole record and not a difference
  // from the last one.
  nlohmann::json schema = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"objective", "constraints", "completionCondition", "completed", "pending", "nextAction"}},
      {"properties",
       {{"objective", text},
        {"constraints", list},
        {"completionCondition", text},
        {"completed", list},
        {"pending", list},
        {"nextAction", text}}}};
  // Here the name differs from the id, and resolve_visible_tool finds the tool by either.
  return builtin_tool(
      ToolKind::System, std::string(update_task_tool_id), "UpdateTask",
      "Update the concise working task for extended work: objective, active constraints, completion condition, "
      "completed findings, pending work and next action. Use a null objective only when no work remains; the next "
      "user request then starts a new working task. This is a derived working record; exact user requests and "
      "steering remain authoritative. It does not grant permissions.",
      "state", std::move(schema), false, true);
}

// Arguments that are no object, a missing query and a query that is no array leave the pointer
// null and end in the same error as a query without words. For example ["pdf merge", 7] gives the
// two terms "pdf" and "merge".
std::expected<std::vector<std::string>, std::string> check_capabilities_search_query(const nlohmann::json& arguments) {
  std::vector<std::string> terms;
  const nlohmann::json* query = nullptr;
  if (arguments.is_object()) {
    const auto it = arguments.find("query");
    if (it != arguments.end() && it->is_array()) query = &*it;
  }
  if (query != nullptr) {
    for (const auto& element : *query) {
      // get_ref throws on another JSON type, so this check must come first; a number or null in
      // the list is dropped without failing the call.
      if (!element.is_string()) continue;
      for (auto& word : split_search_words(element.get_ref<const std::string&>())) terms.push_back(std::move(word));
    }
  }
  if (terms.empty()) return std::unexpected(std::string("internal.capabilities_search requires a non-empty query."));
  return terms;
}

}  // namespace morvane::tools
