/*
 * Edits a copy of a search result's output: an item whose definition equals that of a deferred
 * tool loses the member, and the tool is listed by reference instead. Errors, results of other
 * tools and outputs of another shape come back unchanged with no definitions. The references point
 * into the request, which must outlive the match.
 */
#include "model/detail/codecs/tool_search_match.hpp"

#include <algorithm>

#include "utils/json/strict_equal.hpp"

namespace morvane::model {

ToolSearchMatch match_tool_search_definitions(const ModelTurnRequest& request, const ModelToolResult& result) {
  ToolSearchMatch match{{}, result.output};
  if (result.is_error || result.name != capabilities_search_tool_name || !request.deferred_tools) return match;
  const auto& deferred = *request.deferred_tools;
  if (!match.output.is_object()) return match;
  const auto inner = match.output.find("output");
  if (inner == match.output.end() || !inner->is_object()) return match;
  for (const char* list_key : {"capabilities", "agents"}) {
    const auto list = inner->find(list_key);
    if (list == inner->end() || !list->is_array()) continue;
    for (auto& item : *list) {
      if (!item.is_object()) continue;
      const auto invocation = item.find("invocation");
      const auto definition = item.find("definition");
      if (invocation == item.end() || !invocation->is_object() || definition == item.end()) continue;
      const auto native_tool = invocation->find("nativeTool");
      if (native_tool == invocation->end() || !native_tool->is_string()) continue;
      for (const auto& tool : deferred) {
        if (*native_tool != tool.name || !json::json_equal_strict(*definition, model_tool_definition_value(tool)))
          continue;
        // A tool found twice, say under both lists, is referenced once, yet both items lose their
        // definition.
        const bool known =
            std::ranges::any_of(match.definitions, [&tool](const auto& seen) { return seen.get() == tool; });
        if (!known) match.definitions.emplace_back(tool);
        item.erase("definition");
        // The erase has invalidated the definition iterator, so the loop must not compare another
        // tool with it.
        break;
      }
    }
  }
  return match;
}

}  // namespace morvane::model
