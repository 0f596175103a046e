/*
 * Turns a process run's stored column texts into records, keeping no state between calls. The gate
 * reader and the choice reader take the same column and tell its two forms apart by content. Parse
 * errors leave only through the gate and checkpoint readers.
 */
#include "records/process/process_run_state.hpp"

#include "utils/json/codec.hpp"

namespace morvane::records {
namespace {

constexpr std::string_view kJsonBlanks = " \t\n\r";

std::string_view trim_json_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(kJsonBlanks);
  // Blank text leaves first at npos, and substr would throw std::out_of_range on it.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kJsonBlanks) - first + 1);
}

}  // namespace

std::expected<std::optional<ManualGateCheckpointRecord>, std::string> waiting_gate_from_column(
    const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_json_blanks(*text);
  // A stored choice such as {"gateNodeId":"g","selectedEdgeId":"e"} opens with a brace but lacks
  // the key, so it counts as no gate instead of a parse error.
  if (!trimmed.starts_with('{') || text->find("\"branches\"") == std::string_view::npos) return std::nullopt;
  auto gate = json::from_json_text<ManualGateCheckpointRecord>(*text);
  if (!gate) return std::unexpected(std::move(gate.error()));
  return std::optional<ManualGateCheckpointRecord>(std::move(*gate));
}

std::optional<StoredGateResolution> gate_resolution_from_column(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  auto resolution = json::from_json_text<StoredGateResolution>(*text);
  if (!resolution) return std::nullopt;
  return std::move(*resolution);
}

std::expected<ProcessCheckpoint, std::string> checkpoint_from_column(const std::optional<std::string_view>& text) {
  if (!text || trim_json_blanks(*text).empty()) return ProcessCheckpoint{};
  return json::from_json_text<ProcessCheckpoint>(*text);
}

}  // namespace morvane::records
