#pragma once

// The single checks a settings save is made of; `validate_settings_payload`
// runs them in their fixed order.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/endpoint/model_endpoint_records.hpp"
#include "settings/document_tool_settings.hpp"
#include "settings/detail/model_endpoint_entry.hpp"

namespace morvane::settings {

inline constexpr const char* kUnsupportedProvider = "Unsupported model provider '{}'.";
inline constexpr const char* kProtocolMismatch = "Model provider '{}' requires protocol '{}', but '{}' was provided.";
inline constexpr const char* kConfigJsonInvalid = "Model endpoint config_json must be valid JSON: {}";
inline constexpr const char* kEndpointNameRequired = "Model endpoint name is required.";
inline constexpr const char* kEndpointDuplicated = "Model endpoint '{}' is duplicated in the save payload";
inline constexpr const char* kUnsupportedAuthKind = "Model endpoint '{}' uses unsupported auth kind '{}'.";
inline constexpr const char* kEndpointRequires = "Model endpoint '{}' requires {}.";
inline constexpr const char* kEndpointControlCharacter = "Model endpoint '{}' has a control character in its {}.";
inline constexpr const char* kEndpointBaseUrlScheme = "Model endpoint '{}' base URL must be an http or https URL.";
inline constexpr const char* kEndpointBaseUrlUserInfo =
    "Model endpoint '{}' base URL must not carry a user name or password.";
inline constexpr const char* kActiveEndpointInvalid =
    "The active model endpoint must be enabled and present in the endpoint list.";
inline constexpr const char* kUnsupportedDocumentFormat = "Unsupported document format '{}'.";
inline constexpr const char* kRenderQualityInvalid = "Document render quality must be 'standard' or 'high'.";

inline constexpr std::uint64_t kContextTokensWhenZero = 128000;

// Absent stays absent; otherwise trimmed of Unicode white space, and a text
// that becomes empty is absent.
std::optional<std::string> trimmed_optional_text(const std::optional<std::string>& text);
std::optional<std::string> trimmed_text(std::string_view text);

// Replaces a contextTokens of 0 by 128000, then checks the budget rule.
std::expected<void, std::string> check_model_budget(model::ModelBudget& budget);

std::expected<void, std::string> check_provider_protocol(std::string_view provider, std::string_view protocol);

// Trimmed, leading dots removed, ASCII lower case; empty entries dropped.
std::string normalize_document_format(std::string_view format);
std::expected<void, std::string> check_document_formats(std::span<const std::string> formats,
                                                         std::span<const std::string_view> supported);

// Trimmed, blanks dropped, sorted by bytes, repeats removed.
std::vector<std::string> normalize_id_list(const std::vector<std::string>& ids);

// One endpoint normalised (the checks of one payload entry but the duplicate
// id check), with its key change at `position`.
struct NormalizedEndpoint {
  ModelEndpointEntry entry;
  EndpointKeyChange key_change;
};
std::expected<NormalizedEndpoint, std::string> normalize_model_endpoint(const model::ModelEndpointUpsert& endpoint,
                                                                        std::size_t position);

// The name, base URL and API version of a normalised endpoint: no control
// character, and a base URL that is http or https without user information.
std::expected<void, std::string> check_endpoint_texts(const ModelEndpointEntry& entry);

// Checks the formats and the render quality, then stores every supported
// format and requires the visual check.
std::expected<void, std::string> normalize_document_tools(DocumentToolSettingsRecord& tools);

// The endpoint checks that need the normalised payload.
std::expected<void, std::string> check_endpoint_auth(std::span<const ModelEndpointEntry> endpoints,
                                                     const std::optional<std::string>& active_endpoint_id);

}  // namespace morvane::settings
