/*
 * Converts run modes, filter modes and run filters between their C++ types and JSON through the
 * shared codec, handing a read failure back as error text.
 */
#include "records/run_modes.hpp"

#include "utils/json/codec.hpp"

namespace morvane::records {

nlohmann::json run_mode_label(RunMode mode) { return json::to_json_value(mode); }

// The text is parsed as JSON, so a label needs its quotes: "plan" reads, a bare plan does not.
std::expected<RunMode, std::string> read_run_mode(std::string_view text) {
  return json::from_json_text<RunMode>(text);
}

std::expected<RunMode, std::string> run_mode_from_value(const nlohmann::json& value) {
  return json::from_json_value<RunMode>(value);
}

std::expected<FilterMode, std::string> read_run_filter_mode(std::string_view text) {
  return json::from_json_text<FilterMode>(text);
}

nlohmann::json run_filter_to_value(const NormalizedRunFilter& filter) { return json::to_json_value(filter); }

std::string write_run_filter(const NormalizedRunFilter& filter) { return json::to_json_text(filter); }

}  // namespace morvane::records
