#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/records/model_content.hpp"

namespace morvane::db {
struct SqliteError;
}
namespace morvane::model {
struct ModelTurnRequest;
struct ContextBudgetRecord;
}  // namespace morvane::model
namespace morvane::records {
struct ActiveTask;
struct ConversationRuntimeState;
}  // namespace morvane::records

namespace morvane::journal {

// The journal's text forms are stored across releases: free-form values are
// written by the one canonical writer, records in their declared member order.

inline constexpr std::string_view invalid_journal_data_prefix = "context.recoverable: invalid journal data: ";

// Lower-case hexadecimal SHA-256 of the text's bytes: every payload_hash.
std::string journal_event_hash(std::string_view text);

// Compact JSON, object members in ascending byte order of their keys.
std::string journal_json_text(const nlohmann::json& value);

// Value form (nlohmann::json) and content form (model::Content, which also
// accepts the older stored message forms); failures carry the invalid-data
// text with the reader's message.
template <class T>
std::expected<T, std::string> journal_decode_payload(std::string_view payload);
template <>
std::expected<nlohmann::json, std::string> journal_decode_payload(std::string_view payload);
template <>
std::expected<model::Content, std::string> journal_decode_payload(std::string_view payload);

std::string journal_encode_request(const model::ModelTurnRequest& request);
std::string journal_encode_content(const model::Content& content);
// "null" for an absent task.
std::string journal_encode_json(const std::optional<records::ActiveTask>& task);
// "[" + the items' compact texts joined by "," + "]".
std::string journal_encode_json(std::span<const nlohmann::json> items);
std::string journal_encode_json(const model::ContextBudgetRecord& budget);
std::string journal_encode_json(const records::ConversationRuntimeState& state);

// The message text of a storage error raised inside a journal job.
std::string journal_error_text(const db::SqliteError& error);

}  // namespace morvane::journal
