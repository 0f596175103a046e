#pragma once

// The one reader of stored model messages. Besides the tagged form it accepts
// the older form {role, content, media} (object or three-element array), in
// which the role told what the content text held, and it refuses any message
// whose kind and provider identity do not fit together.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "model/records/model_content.hpp"

namespace morvane::model {

inline constexpr std::string_view invalid_message_identity_error = "Invalid stored message kind or protocol identity";

// A whole JSON text (only white space may follow); failures carry positions.
std::expected<Content, std::string> stored_model_message_from_json(std::string_view text);
std::expected<Content, std::string> stored_model_message_from_value(const nlohmann::json& value);

// Whether a message's kind and provider identity fit together.
bool content_identity_ok(const Content& content);

// An empty list passes; otherwise one distinct non-empty id per part that
// holds "functionCall", and at least one part.
bool check_gemini_call_ids(std::span<const std::string> call_ids, const nlohmann::json& parts);

}  // namespace morvane::model
