/*
 * Builds the JSON object of upstream data that a node's prompt receives, drawn from the run's
 * checkpoint. The context mode selects nothing, the whole message and artifact history, or just
 * the listed inputs. Each listed input is resolved to a source node, then to a declared field,
 * then to a stored value, whose nested ids are turned into names by two mutually recursive
 * helpers.
 */
#include "process/node_prompt_inputs.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "process/board_checks.hpp"
#include "process/start_inputs.hpp"
#include "utils/json/codec.hpp"
#include "utils/text.hpp"

namespace morvane::process {
namespace {

// Declared ahead because named_members and named_output call each other, one level of nesting at a
// time.
nlohmann::json named_output(const records::IoFieldRecord& field, const nlohmann::json& value);

// Outputs are stored under field ids at every depth; the next model reads
// each nested field under its name, as it reads the top level.
nlohmann::json named_members(const std::vector<records::IoFieldRecord>& children, const nlohmann::json& value) {
  // Scalars, nulls and arrays have no members to rename and pass through as they are.
  if (!value.is_object()) return value;
  nlohmann::json named = nlohmann::json::object();
  for (const auto& [key, member] : value.items()) {
    const auto child =
        std::find_if(children.begin(), children.end(), [&](const records::IoFieldRecord& c) { return c.id == key; });
    // A key that matches no declared child is kept under its raw id, so no data is dropped. If f1
    // displays as City, {"f1": "Oslo", "x": 1} becomes {"City": "Oslo", "x": 1}.
    if (child == children.end()) {
      named[key] = member;
    } else {
      named[io_field_display_name(*child)] = named_output(*child, member);
    }
  }
  return named;
}

nlohmann::json named_output(const records::IoFieldRecord& field, const nlohmann::json& value) {
  if (field.data_type != "object") return value;
  // A field declared as an array but holding a single object is still renamed, as that one object.
  if (!field.is_array || !value.is_array()) return named_members(field.children, value);
  nlohmann::json items = nlohmann::json::array();
  for (const auto& item : value) items.push_back(named_members(field.children, item));
  return items;
}

}  // namespace

std::expected<nlohmann::json, std::string> build_node_prompt_inputs(
    records::ProcessContextMode mode, const std::vector<records::ProcessInputRefRecord>& inputs,
    const records::ProcessCheckpoint& checkpoint, const std::vector<records::FlowNodeRecord>& nodes) {
  nlohmann::json context = nlohmann::json::object();
  // The result is an empty object, not null, and the input references are not checked.
  if (mode == records::ProcessContextMode::None) return context;
  if (mode == records::ProcessContextMode::All) {
    context["messages"] = json::to_json_value(checkpoint.messages);
    context["artifacts"] = json::to_json_value(checkpoint.artifacts);
    return context;
  }
  for (const auto& input : inputs) {
    const auto source = std::find_if(nodes.begin(), nodes.end(),
                                     [&](const records::FlowNodeRecord& node) { return node.id == input.source_node_id; });
    // An unknown node or field fails the whole build, even when the source has stored no output
    // yet.
    if (source == nodes.end()) return std::unexpected(fmt::format(fmt::runtime(kMissingUpstreamNode), input.source_node_id));
    const auto fields = node_io_fields(*source);
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&](const records::IoFieldRecord& f) { return f.id == input.source_output_id; });
    if (field == fields.end())
      return std::unexpected(fmt::format(fmt::runtime(kMissingUpstreamOutput), input.source_output_id));
    const auto output = checkpoint.outputs_by_node.find(source->id);
    // A missing output is not an error: the input is simply left out. That includes outputs erased
    // by supersede_reroute.
    if (output == checkpoint.outputs_by_node.end() || !output->second.is_object()) continue;
    const auto value = output->second.find(input.source_output_id);
    if (value == output->second.end() || value->is_null()) continue;
    // The input's own name wins over the field's. Blank names are reported only for inputs that
    // have a value, as the others were skipped above.
    std::string key(trim_unicode_whitespace(input.name));
    if (key.empty()) key = std::string(trim_unicode_whitespace(field->name));
    if (key.empty()) return std::unexpected(fmt::format(fmt::runtime(kBlankFieldName), field->id));
    context[key] = named_output(*field, *value);
  }
  return context;
}

}  // namespace morvane::process
