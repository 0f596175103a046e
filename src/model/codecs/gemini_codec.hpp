#pragma once

// The Gemini generateContent wire form of a turn: the request body, and the
// decoding of a reply (plain, or assembled from a stream) into the
// provider-neutral turn.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/endpoint/provider_endpoint.hpp"
#include "model/records/model_turn_request.hpp"
#include "model/records/model_turn_response.hpp"

namespace morvane::model {

std::expected<nlohmann::json, std::string> gemini_codec(const ProviderEndpoint& endpoint,
                                                        const ModelTurnRequest& request);

std::expected<ModelTurnResponse, std::string> gemini_response(const nlohmann::json& reply);

// The call of one part, without inventing an id: `call_id` is the
// functionCall's own "id" when it is text.
std::expected<ModelToolCall, std::string> gemini_function_call_part(const nlohmann::json& function_call,
                                                                    const nlohmann::json& part);

// A part marked "thought": true holds reasoning, not answer text.
bool gemini_part_is_thought(const nlohmann::json& part);

// "candidates"[0]."content"."parts", or an empty list when any step is missing.
std::vector<nlohmann::json> gemini_candidate_parts(const nlohmann::json& reply);

// The subset of JSON schema Gemini accepts: no "additionalProperties", type
// names in capitals.
nlohmann::json gemini_schema(const nlohmann::json& schema);

nlohmann::json gemini_function_declarations(const std::vector<ModelToolDefinition>& tools);

std::expected<nlohmann::json, std::string> gemini_media_part(std::string_view data_url);
// Whether a medium of that type is sent inline; any other is named in a text.
bool gemini_inline_media_type(std::string_view media_type);

// A fresh id for a functionCall that came without one. The run journal needs
// an id for every call and replay must send the same one back, so it is
// written into the kept part. Fresh each time: identical calls in replies
// without a response id must not share one.
std::string gemini_local_call_id();

inline constexpr std::string_view gemini_local_call_prefix = "gemini-local-call";
inline constexpr std::string_view gemini_function_call_name_error = "Gemini functionCall is missing a name.";
inline constexpr std::string_view gemini_provider_error =
    "Only Gemini endpoints can build Gemini generateContent requests.";
inline constexpr std::string_view gemini_system_media_error =
    "Gemini system messages do not support media attachments.";
inline constexpr std::string_view gemini_journal_item_error = "Invalid Gemini journal item";
inline constexpr std::string_view gemini_native_group_error =
    "context.recoverable: Gemini results require their native call group";
inline constexpr std::string_view gemini_native_parts_error = "Invalid Gemini native parts";
inline constexpr std::string_view gemini_group_incomplete_error =
    "context.recoverable: Gemini call/result group is incomplete";
inline constexpr std::string_view gemini_no_association_error =
    "context.recoverable: Gemini result identity has no native association; full compaction is required";
inline constexpr std::string_view gemini_identity_mismatch_error =
    "context.recoverable: Gemini result identity is duplicated or mismatched";
inline constexpr std::string_view gemini_config_error = "Gemini endpoint config must be a JSON object.";
inline constexpr std::string_view gemini_media_url_error = "Gemini image inputs require data URLs.";
inline constexpr std::string_view gemini_media_invalid_error = "Gemini image inputs must use valid data URLs.";
inline constexpr std::string_view gemini_media_base64_error = "Gemini image inputs must be base64-encoded data URLs.";
inline constexpr std::string_view gemini_media_empty_error =
    "Gemini image inputs must include MIME type and base64 data.";

}  // namespace morvane::model
