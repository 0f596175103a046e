/*
 * Converts specifications into descriptors by moving their strings and schemas out, which is why
 * the id is compared before it is handed on.
 */
#include "tools/archive_tools.hpp"

#include "tools/builtin_definitions.hpp"

namespace morvane::tools {

std::vector<ToolDescriptor> assemble_archive_tool_definitions(std::vector<ArchiveToolSpec> specs) {
  std::vector<ToolDescriptor> tools;
  tools.reserve(specs.size());
  for (auto& spec : specs) {
    // The "required" key is written even when the list is empty.
    nlohmann::json schema = object_schema_listing_required(std::move(spec.properties), spec.required);
    if (spec.id == "internal.archives.list") {
      tools.push_back(read_only_tool_definition(std::move(spec.id), std::move(spec.description), std::move(schema)));
    } else {
      tools.push_back(write_tool_definition(std::move(spec.id), std::move(spec.description), std::move(schema)));
    }
  }
  return tools;
}

}  // namespace morvane::tools
