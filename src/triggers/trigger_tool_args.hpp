#pragma once

// The arguments of the trigger tools as the model sends them. Decoding
// checks presence and JSON kinds only; unknown keys are ignored.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/process/process_inputs.hpp"
#include "utils/json/record.hpp"

namespace morvane::triggers {

// Create and update. `bindings`, when given, is the trigger's complete
// binding set.
struct SaveArgs {
  std::optional<std::string> trigger_id;
  std::string name;
  std::string kind;
  nlohmann::json config;
  bool enabled = true;
  std::optional<std::vector<records::BindingArgs>> bindings;
};

inline auto json_record(json::Of<SaveArgs>) {
  using R = SaveArgs;
  return json::record<R>("SaveArgs", json::field(&R::trigger_id, "triggerId"), json::field(&R::name, "name"),
                         json::field(&R::kind, "kind"), json::field(&R::config, "config"),
                         json::field(&R::enabled, "enabled").or_default(true),
                         json::field(&R::bindings, "bindings"));
}

// A test run; no payload (or JSON null) fires with {"test": true}.
struct RunArgs {
  std::string trigger_id;
  std::optional<nlohmann::json> payload;
};

inline auto json_record(json::Of<RunArgs>) {
  using R = RunArgs;
  return json::record<R>("RunArgs", json::field(&R::trigger_id, "triggerId"),
                         json::field(&R::payload, "payload").or_default());
}

}  // namespace morvane::triggers
