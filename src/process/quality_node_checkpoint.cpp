/*
 * Turns the input object of a single-node test into the checkpoint the node runs from. Each input
 * reference is resolved on the board to its source node and output, and the names found there and
 * on the reference are looked up among the given values. A match is filed under the source node
 * and output id. A reference to a missing node or output is an error even when the input is
 * optional.
 */
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "process/board_checks.hpp"
#include "process/quality_node_step.hpp"
#include "process/run_creation.hpp"
#include "utils/text.hpp"

namespace morvane::process {
namespace {

bool blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// The member an input reference reads: an exact key first, in the order of
// the candidates; else a key equal to a candidate once both are normalised,
// the smallest such key winning.
const nlohmann::json* matching_member(const nlohmann::json& values, const std::vector<std::string>& candidates) {
  // With candidates "in1", "Amount" and the values {"Amount": 1, "in1": 2} the result is 2.
  for (const auto& candidate : candidates)
    if (auto found = values.find(candidate); found != values.end()) return &*found;
  std::vector<std::string> normalized;
  for (const auto& candidate : candidates) normalized.push_back(normalize_field_name(candidate));
  // nlohmann's objects iterate their keys in byte order.
  for (auto it = values.begin(); it != values.end(); ++it) {
    const std::string key = normalize_field_name(it.key());
    // The pointer leads into `values`, so the caller must keep that object alive and unchanged
    // while using it.
    if (std::ranges::find(normalized, key) != normalized.end()) return &*it;
  }
  return nullptr;
}

}  // namespace

std::string sorted_object_keys_text(const std::optional<nlohmann::json>& value) {
  // Only keys are written, so the log of a test shows which inputs came but not their contents.
  if (!value || !value->is_object()) return "[]";
  std::vector<std::string> keys;
  for (auto it = value->begin(); it != value->end(); ++it) keys.push_back(it.key());
  std::ranges::sort(keys);
  return fmt::format("[{}]", fmt::join(keys, ","));
}

std::expected<records::ProcessCheckpoint, std::string> build_quality_node_checkpoint(
    const records::ProcessBoardSnapshot& board, const records::FlowNodeRecord& node,
    const std::optional<nlohmann::json>& input_values) {
  records::ProcessCheckpoint checkpoint;
  nlohmann::json values = nlohmann::json::object();
  // Absent and null both count as an empty object, so required inputs still fail below.
  if (input_values && !input_values->is_null()) {
    if (!input_values->is_object()) return std::unexpected(std::string(kQualityInputsNotObject));
    values = *input_values;
  }
  if (!values.empty()) checkpoint.outputs_by_node[kStartInputsKey] = values;
  if (!node.process_settings) return checkpoint;

  for (const auto& reference : node.process_settings->inputs) {
    const auto source = std::ranges::find(board.nodes, reference.source_node_id, &records::FlowNodeRecord::id);
    if (source == board.nodes.end())
      return std::unexpected(fmt::format(fmt::runtime(kQualityMissingUpstreamNode), reference.source_node_id));
    const auto fields = node_io_fields(*source);
    const auto field = std::ranges::find(fields, reference.source_output_id, &records::IoFieldRecord::id);
    if (field == fields.end())
      return std::unexpected(fmt::format(fmt::runtime(kQualityMissingUpstreamOutput), reference.source_output_id));
    std::vector<std::string> candidates;
    // Names on the reference are tried before those of the upstream field. Blank ones are dropped,
    // since "" would match an empty key.
    for (const std::string* text : {&reference.id, &reference.name, &reference.source_output_id, &field->id,
                                    &field->name})
      if (!blank(*text)) candidates.push_back(*text);
    if (const nlohmann::json* found = matching_member(values, candidates)) {
      // A new entry starts as null and becomes an object once; a second output of the same node is
      // added beside the first.
      auto& outputs = checkpoint.outputs_by_node[reference.source_node_id];
      if (!outputs.is_object()) outputs = nlohmann::json::object();
      outputs[reference.source_output_id] = *found;
      continue;
    }
    // An unmatched optional input is left out, not stored as null.
    if (!reference.required) continue;
    // The error uses the first name that is not blank: the reference's, then the field's.
    if (!blank(reference.name))
      return std::unexpected(fmt::format(fmt::runtime(kQualityInputRequired), reference.name));
    if (!blank(field->name))
      return std::unexpected(fmt::format(fmt::runtime(kQualityInputRequired), trim_unicode_whitespace(field->name)));
    return std::unexpected(fmt::format(fmt::runtime(kOutputNameMissing), field->id));
  }
  return checkpoint;
}

}  // namespace morvane::process
