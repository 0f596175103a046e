#pragma once

// The assembly of the archive tools from their specifications: effect and
// scheduling follow from the id, the properties are wrapped in the common
// closed object schema.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/tool_descriptor.hpp"

namespace morvane::tools {

struct ArchiveToolSpec {
  std::string id;
  std::string description;
  nlohmann::json properties = nlohmann::json::object();
  std::vector<std::string> required;
};

// One descriptor per specification, in order. Only "internal.archives.list"
// reads; every other id writes.
std::vector<ToolDescriptor> assemble_archive_tool_definitions(std::vector<ArchiveToolSpec> specs);

}  // namespace morvane::tools
