#pragma once

// The media held inside provider-native history items, and the prompt text of
// one message.

#include <cstddef>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "model/records/model_content.hpp"

namespace morvane::model {

// The text a message shows to a model: a text entry's content; the compact
// JSON of native items; {"callId","isError","name","output"} of a tool result.
std::string model_tool_result_value(const Content& content);
// The same text appended to `out`.
void append_tool_result_value(std::string& out, const Content& content);

// Receives each medium's MIME type and its data value, which it may replace.
using NativeMediaAction =
    std::function<std::expected<void, std::string>(std::string_view mime_type, nlohmann::json& data)>;

// Visits the native media of a message in order; the first error ends the
// walk. A message that is not native has none.
std::expected<void, std::string> for_each_native_media(Content& content, const NativeMediaAction& action);

std::expected<void, std::string> count_native_media(const Content& content, std::size_t& counter);

// The journal's media store with its session bound: the snapshot form's
// action may swap base64 text and stored references in place; the decoder
// decodes and stores one medium's base64 text.
using JournalMediaDecoder =
    std::function<std::expected<void, std::string>(std::string_view mime_type, std::string_view base64)>;

std::expected<void, std::string> snapshot_native_media(Content& content, const NativeMediaAction& journal_media_ref);

// Every medium must be base64 text that the journal can decode and store.
std::expected<void, std::string> check_native_media(const Content& content, const JournalMediaDecoder& decode);

std::expected<void, std::string> native_media_check(const JournalMediaDecoder& decode, std::string_view mime_type,
                                                    const nlohmann::json& data);

// Fails when a medium is a stored reference instead of its encoded bytes.
std::expected<void, std::string> require_inline_native_media(const Content& content);

inline constexpr std::string_view invalid_native_container_error =
    "context.recoverable: invalid native media container";
inline constexpr std::string_view anthropic_media_no_data_error = "Native base64 source has no data";
inline constexpr std::string_view gemini_media_no_data_error = "Native inline media has no data";
inline constexpr std::string_view invalid_decoded_media_error = "Invalid native media after decoding";
inline constexpr std::string_view stored_reference_media_error =
    "context.recoverable: provider media must contain encoded bytes, not stored references";

}  // namespace morvane::model
