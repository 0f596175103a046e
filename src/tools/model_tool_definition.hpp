#pragma once

// Descriptors as the model is offered them: a definition with the tool's
// model-facing name, its description with usage hints and its closed schema.

#include <expected>
#include <string>
#include <vector>

#include "model/records/model_turn_request.hpp"
#include "tools/tool_descriptor.hpp"

namespace morvane::tools {

// The API name a provider sees (the model-facing name of the id).
std::string native_api_name(const ToolDescriptor& descriptor);

// Fails with the schema normalization's text; an agent never fails.
std::expected<model::ModelToolDefinition, std::string> model_tool_definition(const ToolDescriptor& descriptor);
std::expected<std::vector<model::ModelToolDefinition>, std::string> model_tool_definitions(
    const std::vector<ToolDescriptor>& descriptors);

// Appends the read-only descriptors and every agent, in order.
void append_plan_mode_capabilities(std::vector<ToolDescriptor>& target, const std::vector<ToolDescriptor>& descriptors);

// The fixed parameters every remote agent is offered with.
nlohmann::json a2a_tool_parameters();

}  // namespace morvane::tools
