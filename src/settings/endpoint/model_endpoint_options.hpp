#pragma once

// The options of an endpoint's config JSON ("maxMediaItems",
// "countInputTokens", "nativeToolSearch", "contextBudget"), the effective token
// budget of an endpoint and the budget arithmetic of a run.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "settings/endpoint/model_endpoint_records.hpp"
#include "settings/settings_snapshot.hpp"

namespace morvane::model {

inline constexpr std::uint64_t default_max_media_items = 8;
inline constexpr std::uint64_t max_media_items_limit = 100;

inline constexpr std::string_view max_media_items_error =
    "input.invalid: maxMediaItems must be an integer from 1 to 100";
inline constexpr std::string_view config_not_object_error = "input.invalid: model endpoint config must be an object";
inline constexpr std::string_view context_budget_not_object_error = "input.invalid: contextBudget must be an object";
inline constexpr std::string_view budget_room_error =
    "input.invalid: model budget must leave room for memory, instructions and input after output reserve and safety "
    "margin";
inline constexpr std::string_view no_endpoint_budget_error = "context.recoverable: no model endpoint configured";
inline constexpr std::string_view unresolved_capacity_error =
    "context.recoverable: model context capacity has not been resolved";
inline constexpr std::string_view missing_endpoint_error = "Missing endpoint";

struct ModelLimits {
  std::uint64_t context_tokens = 0;
  std::uint64_t output_tokens = 0;
};

// Verified limits by provider and model id, both compared exactly.
std::optional<ModelLimits> known_model_limits(std::string_view provider, std::string_view model);

// ceil(contextTokens × safetyPercent / 100), the product saturating.
std::uint64_t model_budget_safety_share(const ModelBudget& budget);
// (contextTokens − outputTokens) − safety share, each step floored at 0.
std::uint64_t usable_context_tokens(const ModelBudget& budget);

std::expected<void, std::string> validate_model_budget(const ModelBudget& budget);

// The effective budget of an endpoint: the default budget with the config's
// contextBudget override, capped by the verified model limits. The settings
// save runs it on every endpoint it stores.
std::expected<ModelBudget, std::string> parse_model_endpoint_config(const ModelBudget& default_budget,
                                                                    std::string_view provider, std::string_view model,
                                                                    std::string_view config_json);

// The same for a config already parsed (any JSON value).
std::expected<ModelBudget, std::string> model_budget_of_config(const ModelBudget& default_budget,
                                                               std::string_view provider, std::string_view model,
                                                               const nlohmann::json& config);

std::expected<ModelBudget, std::string> resolve_endpoint_model_budget(const settings::SettingsSnapshot& snapshot);

// The input token count when it fits the usable context.
std::expected<std::uint64_t, std::string> check_request_fits_budget(const ModelBudget& budget,
                                                                    std::uint64_t input_tokens);

// The context pressure of a measured token count, stamped with the time now.
std::expected<ContextBudgetRecord, std::string> context_usage_level(const ModelBudget& budget,
                                                                    std::uint64_t used_tokens);

// The media item limit of the active endpoint (8 when not configured).
std::expected<std::uint64_t, std::string> check_max_media_items(const settings::SettingsSnapshot& snapshot);

// "input.invalid: {reader message}".
std::string input_invalid_error(std::string_view reader_message);

std::string write_model_budget_json(const ModelBudget& budget);
nlohmann::json model_budget_to_json_value(const ModelBudget& budget);

}  // namespace morvane::model
