/*
 * Converts journal values to their stored text and back. Free-form JSON goes through the canonical
 * writer, while requests, content and records use their own serializers. Decoding failures come
 * back as errors with one common prefix, so callers can pass them on unchanged.
 */
#include "journal/codecs.hpp"

#include <nlohmann/json.hpp>

#include "db/agent_history/event_rows.hpp"
#include "db/sqlite_error.hpp"
#include "records/active_task.hpp"
#include "records/conversation_runtime_state.hpp"
#include "settings/endpoint/model_endpoint_records.hpp"
#include "model/records/model_turn_request.hpp"
#include "model/records/stored_model_message.hpp"
#include "utils/json/canonical.hpp"
#include "utils/json/codec.hpp"
#include "utils/json/text_reader.hpp"

namespace morvane::journal {

// Uses the database layer's own hash function, so hashes computed on either side agree for the
// same text.
std::string journal_event_hash(std::string_view text) { return db::agent_history::event_payload_hash(text); }

std::string journal_json_text(const nlohmann::json& value) { return json::canonical_json(value); }

template <>
std::expected<nlohmann::json, std::string> journal_decode_payload(std::string_view payload) {
  auto value = json::parse_json_text(payload);
  if (!value) return std::unexpected(std::string(invalid_journal_data_prefix) + value.error());
  return std::move(*value);
}

// Reads through the stored-message reader instead of the plain JSON one, so a payload can be valid
// JSON and still fail here.
template <>
std::expected<model::Content, std::string> journal_decode_payload(std::string_view payload) {
  auto content = model::stored_model_message_from_json(payload);
  if (!content) return std::unexpected(std::string(invalid_journal_data_prefix) + content.error());
  return std::move(*content);
}

std::string journal_encode_request(const model::ModelTurnRequest& request) {
  return model::model_turn_request_to_json(request);
}

std::string journal_encode_content(const model::Content& content) { return model::content_to_json(content); }

// An absent task still yields valid JSON text, never an empty string.
std::string journal_encode_json(const std::optional<records::ActiveTask>& task) {
  if (!task) return "null";
  return json::to_json_text(*task);
}

// Each item is written canonically, but the items keep their given order. The items {"b":1,"a":2}
// and 3 become [{"a":2,"b":1},3], and an empty span becomes [].
std::string journal_encode_json(std::span<const nlohmann::json> items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ',';
    text += journal_json_text(items[i]);
  }
  text += ']';
  return text;
}

std::string journal_encode_json(const model::ContextBudgetRecord& budget) { return json::to_json_text(budget); }

std::string journal_encode_json(const records::ConversationRuntimeState& state) {
  return json::to_json_text(state);
}

std::string journal_error_text(const db::SqliteError& error) { return error.message; }

}  // namespace morvane::journal
