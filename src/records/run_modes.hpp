#pragma once

// The engine's own run record forms: the run mode, the filter mode and the
// normalized run filter.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "utils/json/enums.hpp"
#include "utils/json/record.hpp"

namespace morvane::records {

using json::FilterMode;
using json::RunMode;

// The run filter of one capability family: mode and the ids in sorted order.
struct NormalizedRunFilter {
  FilterMode mode = FilterMode::Whitelist;
  std::vector<std::string> ids;

  friend bool operator==(const NormalizedRunFilter&, const NormalizedRunFilter&) = default;
};

inline auto json_record(json::Of<NormalizedRunFilter>) {
  return json::record<NormalizedRunFilter>("NormalizedRunFilter",
                                           json::field(&NormalizedRunFilter::mode, "mode"),
                                           json::field(&NormalizedRunFilter::ids, "ids"));
}

// "chat", "plan" or "process_node" as a JSON string value.
nlohmann::json run_mode_label(RunMode mode);
// A label, or an object whose one key is a label and whose value is null.
std::expected<RunMode, std::string> read_run_mode(std::string_view text);
std::expected<RunMode, std::string> run_mode_from_value(const nlohmann::json& value);
std::expected<FilterMode, std::string> read_run_filter_mode(std::string_view text);

// As a value its members come out in byte order ("ids" first); as text "mode" leads.
nlohmann::json run_filter_to_value(const NormalizedRunFilter& filter);
std::string write_run_filter(const NormalizedRunFilter& filter);

}  // namespace morvane::records
