/*
 * Turns an endpoint's config JSON into an effective token budget and answers questions about that
 * budget during a run. The default budget is serialised, overlaid with the contextBudget keys,
 * read back strictly, capped by a table of known model limits and then checked for room. The
 * run-time checks and the usage level share one usable-token calculation, so a request's fit and
 * the reported pressure rest on the same figure. Snapshot-based functions first pick the active
 * endpoint and then use its resolved form. Failures travel as error text, without shared mutable
 * state.
 */
#include "settings/endpoint/model_endpoint_options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "settings/endpoint/resolved_endpoint.hpp"
#include "settings/endpoint/provider_endpoint.hpp"
#include "utils/json/codec.hpp"
#include "utils/json/text_reader.hpp"
#include "utils/time.hpp"

namespace morvane::model {
namespace {

struct KnownModel {
  std::string_view provider;
  std::string_view model;
  ModelLimits limits;
};

// A provider and model pair that is not listed gets no cap, so its budget is bound just by the
// general ranges in validate_model_budget.
constexpr std::array<KnownModel, 7> known_models = {{
    {"anthropic", "claude-sonnet-4-5", {200000, 64000}},
    {"gemini", "gemini-3.5-flash", {1048576, 65536}},
    {"openai", "gpt-5", {400000, 128000}},
    {"openai", "gpt-4o", {128000, 16384}},
    {"openai", "gpt-5.4", {1050000, 128000}},
    {"openai", "gpt-5-mini", {400000, 128000}},
    {"openai", "gpt-5.6-luna", {1050000, 128000}},
}};

constexpr std::uint64_t max_budget_tokens = 10000000;
constexpr std::uint64_t min_context_tokens = 4096;
// The least input room that must remain after output reserve and safety share, whatever the memory
// setting.
constexpr std::uint64_t min_usable_tokens = 2048;
constexpr std::uint64_t max_safety_percent = 50;

bool in_range(std::uint64_t value, std::uint64_t low, std::uint64_t high) { return value >= low && value <= high; }

// An integer JSON value from 1 to 100 (never a floating value).
std::optional<std::uint64_t> media_item_count(const nlohmann::json& value) {
  // nlohmann's is_number_integer is also true for unsigned values, so these are handled first.
  // Reading a huge unsigned number as int64 could turn it negative.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (in_range(n, 1, max_media_items_limit)) return n;
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 1 && n <= static_cast<std::int64_t>(max_media_items_limit)) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// Matches an integer zero; a floating 0.0 does not count and goes on to the budget reader.
bool is_zero_unsigned(const nlohmann::json& value) {
  return value.is_number_integer() && value.get<std::int64_t>() == 0;
}

bool is_nonzero_unsigned(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_integer()) return value.get<std::int64_t>() > 0;
  return false;
}

// Lowers one budget member to the verified limit, or refuses when the config
// asked for more than the model can take.
std::expected<void, std::string> cap_to_limit(std::uint64_t& value, std::uint64_t limit, std::string_view key,
                                              std::string_view model, const nlohmann::json* override_budget) {
  // A value above the limit is lowered quietly if it came from the default budget, but refused if
  // the endpoint's own config set it. For gpt-4o, a default outputTokens of 20000 becomes 16384,
  // while an override of 20000 is an error.
  if (value <= limit) return {};
  if (override_budget) {
    const auto member = override_budget->find(key);
    if (member != override_budget->end() && is_nonzero_unsigned(*member))
      return std::unexpected(
          fmt::format("input.invalid: {} {} override exceeds verified model limit {}", model, key, limit));
  }
  value = limit;
  return {};
}

// The product of two 64-bit values fits in 128 bits, so budget arithmetic cannot wrap before it is
// divided or clamped.
unsigned __int128 widen(std::uint64_t v) { return static_cast<unsigned __int128>(v); }

}  // namespace

std::optional<ModelLimits> known_model_limits(std::string_view provider, std::string_view model) {
  for (const auto& known : known_models)
    if (known.provider == provider && known.model == model) return known.limits;
  return std::nullopt;
}

std::uint64_t model_budget_safety_share(const ModelBudget& budget) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const unsigned __int128 wide = widen(budget.context_tokens) * widen(budget.safety_percent);
  const std::uint64_t product = wide > widen(max) ? max : static_cast<std::uint64_t>(wide);
  // Rounds up through the remainder, since adding 99 first could overflow a saturated product. For
  // 4097 tokens at 5 percent, 20485 / 100 gives 204 and the remainder makes it 205.
  return product / 100 + (product % 100 != 0 ? 1 : 0);
}

std::uint64_t usable_context_tokens(const ModelBudget& budget) {
  // Unsigned subtraction would wrap to a huge number, hence the comparison before each one. The
  // built-in defaults give 128000 - 8000 = 120000, less a share of 6400, so 113600 usable tokens.
  const std::uint64_t after_output =
      budget.context_tokens > budget.output_tokens ? budget.context_tokens - budget.output_tokens : 0;
  const std::uint64_t safety = model_budget_safety_share(budget);
  return after_output > safety ? after_output - safety : 0;
}

// A context of 0 stands for a capacity not yet resolved: it passes the range check and skips the
// room check. Otherwise the usable tokens must exceed the memory tokens strictly and reach 2048.
std::expected<void, std::string> validate_model_budget(const ModelBudget& budget) {
  const bool ok =
      (budget.context_tokens == 0 || in_range(budget.context_tokens, min_context_tokens, max_budget_tokens)) &&
      in_range(budget.output_tokens, 1, max_budget_tokens) && budget.safety_percent <= max_safety_percent &&
      in_range(budget.memory_tokens, 1, max_budget_tokens);
  if (!ok) return std::unexpected(std::string(budget_room_error));
  if (budget.context_tokens != 0) {
    const std::uint64_t usable = usable_context_tokens(budget);
    if (usable <= budget.memory_tokens || usable < min_usable_tokens)
      return std::unexpected(std::string(budget_room_error));
  }
  return {};
}

std::string input_invalid_error(std::string_view reader_message) {
  return fmt::format("input.invalid: {}", reader_message);
}

std::string write_model_budget_json(const ModelBudget& budget) { return json::to_json_text(budget); }

nlohmann::json model_budget_to_json_value(const ModelBudget& budget) { return json::to_json_value(budget); }

std::expected<ModelBudget, std::string> parse_model_endpoint_config(const ModelBudget& default_budget,
                                                                    std::string_view provider, std::string_view model,
                                                                    std::string_view config_json) {
  auto config = json::parse_json_text(config_json);
  // The parser's message is passed on as it is, without the input.invalid prefix that reader
  // errors get below.
  if (!config) return std::unexpected(std::move(config.error()));
  return model_budget_of_config(default_budget, provider, model, *config);
}

std::expected<ModelBudget, std::string> model_budget_of_config(const ModelBudget& default_budget,
                                                               std::string_view provider, std::string_view model,
                                                               const nlohmann::json& config_value) {
  ModelBudget start = default_budget;
  // An unresolved default is replaced before merging, so the overlay starts from a concrete
  // capacity of 128000.
  if (start.context_tokens == 0) start.context_tokens = default_context_tokens;
  nlohmann::json merged = model_budget_to_json_value(start);

  const nlohmann::json* config = &config_value;
  if (!config->is_object()) return std::unexpected(std::string(config_not_object_error));

  // These options do not affect the budget; checking them here lets a bad value fail together with
  // the rest of the config.
  if (const auto media = config->find("maxMediaItems"); media != config->end() && !media_item_count(*media))
    return std::unexpected(std::string(max_media_items_error));
  for (std::string_view key : {"countInputTokens", "nativeToolSearch"}) {
    const auto flag = config->find(key);
    if (flag != config->end() && !flag->is_boolean())
      return std::unexpected(fmt::format("input.invalid: {} must be a boolean", key));
  }

  const nlohmann::json* override_budget = nullptr;
  if (const auto budget = config->find("contextBudget"); budget != config->end()) {
    if (!budget->is_object()) return std::unexpected(std::string(context_budget_not_object_error));
    // Kept so that the capping step can tell an explicit override from an inherited default.
    override_budget = &*budget;
    for (const auto& [key, value] : budget->items()) {
      // Zero in the override means no choice, so the default capacity stays in place.
      if (key == "contextTokens" && is_zero_unsigned(value)) continue;
      // Unknown keys are copied too, and the strict ModelBudget reader then refuses them. Keys
      // left out keep the default, so {"outputTokens": 16000} changes just that member.
      merged[key] = value;
    }
  }

  auto read = json::from_json_value<ModelBudget>(merged);
  if (!read) return std::unexpected(input_invalid_error(read.error()));
  ModelBudget budget = *read;

  // Capping comes before validation so that the room check sees the final numbers. A lowered
  // context may no longer hold the output reserve and memory.
  if (const auto limits = known_model_limits(provider, model)) {
    if (auto capped =
            cap_to_limit(budget.context_tokens, limits->context_tokens, "contextTokens", model, override_budget);
        !capped)
      return std::unexpected(std::move(capped.error()));
    if (auto capped = cap_to_limit(budget.output_tokens, limits->output_tokens, "outputTokens", model, override_budget);
        !capped)
      return std::unexpected(std::move(capped.error()));
  }

  if (auto valid = validate_model_budget(budget); !valid) return std::unexpected(std::move(valid.error()));
  return budget;
}

std::expected<ModelBudget, std::string> resolve_endpoint_model_budget(const settings::SettingsSnapshot& snapshot) {
  const settings::ModelEndpointRecord* endpoint = active_model_endpoint(snapshot);
  if (!endpoint) return std::unexpected(std::string(no_endpoint_budget_error));
  // The budget is itself an expected value, so an invalid endpoint config surfaces here as its
  // error text.
  return resolved_endpoint(*endpoint, snapshot.tool_policy.model_budget)->budget;
}

std::expected<std::uint64_t, std::string> check_request_fits_budget(const ModelBudget& budget,
                                                                    std::uint64_t input_tokens) {
  // Without this check a zero capacity would be reported as a request exceeding 0 tokens, which
  // hides the real cause.
  if (budget.context_tokens == 0) return std::unexpected(std::string(unresolved_capacity_error));
  const std::uint64_t usable = usable_context_tokens(budget);
  // The bound is inclusive: with 113600 usable tokens, a request of exactly 113600 fits.
  if (input_tokens <= usable) return input_tokens;
  return std::unexpected(fmt::format(
      "context.recoverable: assembled provider request needs {} input tokens, exceeding {}", input_tokens, usable));
}

std::expected<ContextBudgetRecord, std::string> context_usage_level(const ModelBudget& budget,
                                                                    std::uint64_t used_tokens) {
  const std::uint64_t usable = usable_context_tokens(budget);
  // Both bounds round down. With 113600 usable tokens, danger starts at 90880 and normal ends
  // below 62480; the range between is a warning.
  const auto threshold = static_cast<std::uint64_t>(widen(usable) * 80 / 100);
  const auto normal_below = static_cast<std::uint64_t>(widen(usable) * 55 / 100);
  double ratio = 0.0;
  // A fraction from 0 to 1, not a figure out of 100; overuse is clamped to 1, and no usable room
  // leaves it at 0.
  if (usable != 0) ratio = std::min(1.0, static_cast<double>(used_tokens) / static_cast<double>(usable));
  std::string status;
  // Zero must be tested first: the threshold is then 0 as well, and any count would read as
  // danger.
  if (usable == 0)
    status = "unknown";
  else if (used_tokens >= threshold)
    status = "danger";
  else if (used_tokens < normal_below)
    status = "normal";
  else
    status = "warning";

  auto now = utc_timestamp_now();
  // A clock failure fails the whole measurement, so no record is returned without a timestamp.
  if (!now) return std::unexpected(std::move(now.error()));
  ContextBudgetRecord record;
  record.used_tokens = used_tokens;
  record.estimated_tokens = used_tokens;
  record.counted_tokens = std::nullopt;
  record.window_tokens = usable;
  record.compact_threshold_tokens = threshold;
  record.percent_used = ratio;
  record.status = std::move(status);
  record.last_measured_at = std::move(*now);
  return record;
}

std::expected<std::uint64_t, std::string> check_max_media_items(const settings::SettingsSnapshot& snapshot) {
  const settings::ModelEndpointRecord* endpoint = active_model_endpoint(snapshot);
  if (!endpoint) return std::unexpected(std::string(missing_endpoint_error));
  // Kept in a local because the config reference below points into it.
  const auto resolved = resolved_endpoint(*endpoint, snapshot.tool_policy.model_budget);
  const auto& config = resolved->config;
  if (!config) return std::unexpected(config.error());
  // A config that is not an object or lacks the key falls back to 8, whereas a present but invalid
  // count is an error.
  if (!config->is_object()) return default_max_media_items;
  const auto media = config->find("maxMediaItems");
  if (media == config->end()) return default_max_media_items;
  if (const auto count = media_item_count(*media)) return *count;
  return std::unexpected(std::string(max_media_items_error));
}

}  // namespace morvane::model
