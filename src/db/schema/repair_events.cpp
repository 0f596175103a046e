/*
 * Writes tool outcomes and their presentations into the journal as events. append_tool_outcome
 * stores an outcome as canonical text; present_tool_outcome later turns such an outcome into what
 * is shown: it drops repeated text, takes the media out, stores them, appends a "result" event and
 * points the call's row at it. The outcome's event must exist and be recorded on the row before it
 * is presented, because the final update matches on its sequence number.
 */
#include "db/schema/repair_events.hpp"

#include "db/agent_history/event_rows.hpp"
#include "db/agent_history/payload_rows.hpp"
#include "db/connection.hpp"
#include "db/schema/result_media.hpp"
#include "utils/json/canonical.hpp"
#include "utils/json/strict_equal.hpp"
#include "utils/json/text_writer.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace morvane::db::schema {
namespace {

// Every media entry of an admitted message is stored once per session and
// replaced by its payload reference.
std::expected<void, std::string> snapshot_media(Connection& tx, std::string_view session,
                                                std::vector<std::string>& media) {
  // Entries are rewritten in place, so text written from the list before this call differs from
  // text written after it.
  for (auto& entry : media) {
    if (auto done = agent_history::snapshot_media_entry(tx, session, entry); !done) return done;
  }
  return {};
}

// Drops the text items that only repeat the structured content.
void drop_repeated_structured_text(nlohmann::json& outcome) {
  // An outcome that is not an object, such as an array, has no members to find and is left as it
  // is.
  const auto output = outcome.find("output");
  if (output == outcome.end() || !output->is_object()) {
    return;
  }
  const auto structured = output->find("structuredContent");
  const auto content = output->find("content");
  if (structured == output->end() || content == output->end() || !content->is_array()) {
    return;
  }
  nlohmann::json kept = nlohmann::json::array();
  for (auto& item : *content) {
    bool repeats = false;
    if (item.is_object()) {
      const auto type = item.find("type");
      const auto text = item.find("text");
      if (type != item.end() && type->is_string() && type->get_ref<const std::string&>() == "text" &&
          text != item.end() && text->is_string()) {
        // Parsing runs without exceptions, so ordinary prose gives a discarded value and is kept.
        // With structured content {"n":1}, the text {"n":1} is dropped and the text "n is 1"
        // stays.
        const nlohmann::json parsed = nlohmann::json::parse(text->get_ref<const std::string&>(), nullptr, false);
        repeats = !parsed.is_discarded() && morvane::json::json_equal_strict(parsed, *structured);
      }
    }
    if (!repeats) {
      kept.push_back(std::move(item));
    }
  }
  *content = std::move(kept);
}

void write_media_list(morvane::json::TextWriter& writer, const std::vector<std::string>& media) {
  writer.begin_array();
  for (const auto& entry : media) {
    writer.begin_object();
    writer.key("data_url");
    writer.string(entry);
    writer.end_object();
  }
  writer.end_array();
}

// A tool result record, members in their declared order.
void write_tool_result(morvane::json::TextWriter& writer, std::string_view call_id, std::string_view name,
                       bool is_error, const nlohmann::json& output, const std::vector<std::string>& media) {
  writer.begin_object();
  writer.key("callId");
  writer.string(call_id);
  writer.key("name");
  writer.string(name);
  writer.key("isError");
  writer.boolean(is_error);
  writer.key("output");
  writer.value(output);
  writer.key("media");
  write_media_list(writer, media);
  writer.end_object();
}

}  // namespace

// A false "ok" settles the matter, but a true one does not: {"ok":true,"output":{"isError":true}}
// is still an error. Members that are not booleans are ignored, and an outcome with neither flag
// counts as a success.
bool outcome_is_error(const nlohmann::json& outcome) {
  const auto ok = outcome.find("ok");
  if (ok != outcome.end() && ok->is_boolean() && !ok->get<bool>()) {
    return true;
  }
  const auto output = outcome.find("output");
  if (output != outcome.end() && output->is_object()) {
    const auto is_error = output->find("isError");
    if (is_error != output->end() && is_error->is_boolean()) {
      return is_error->get<bool>();
    }
  }
  return false;
}

std::string journal_event_hash(std::string_view text) { return agent_history::event_payload_hash(text); }

std::string canonical_json_text(const nlohmann::json& value) { return morvane::json::canonical_json(value); }

// The output has no content list, so presenting this outcome neither filters it nor finds media in
// it.
nlohmann::json legacy_call_outcome(std::string_view call_id) {
  nlohmann::json output = nlohmann::json::object();
  output["executed"] = false;
  output["isError"] = true;
  output["message"] = "Unstarted legacy bridge call cancelled at the context migration boundary";
  output["status"] = "migration_cancelled";
  nlohmann::json outcome = nlohmann::json::object();
  outcome["callId"] = call_id;
  outcome["ok"] = false;
  outcome["output"] = std::move(output);
  return outcome;
}

std::expected<std::int64_t, std::string> append_tool_outcome(Connection& tx, std::string_view session,
                                                             std::string_view source_id, nlohmann::json outcome) {
  // The combined record of a parallel run has "children" but no "output", so it is stored with
  // "output":null.
  if (outcome.is_object() && !outcome.contains("output")) {
    outcome["output"] = nullptr;
  }
  // Canonical text gives equal outcomes the same bytes, whatever order their members were added
  // in.
  return agent_history::append_event_row(tx, session, source_id, "tool_outcome", canonical_json_text(outcome));
}

std::expected<void, std::string> present_tool_outcome(Connection& tx, std::string_view session,
                                                      std::string_view call_id, std::string_view name,
                                                      const nlohmann::json& outcome, std::int64_t result_seq) {
  const bool is_error = outcome_is_error(outcome);
  // The filter edits its argument, while the caller's outcome must stay unchanged.
  nlohmann::json filtered = outcome;
  drop_repeated_structured_text(filtered);
  std::vector<std::string> media;
  const nlohmann::json output = extract_result_media(filtered, media);

  morvane::json::TextWriter content;
  content.begin_object();
  content.key("kind");
  if (call_id.size() >= 12 && call_id.starts_with("planned-call")) {
    // The result is rendered before the snapshot, so this text carries the media as extracted,
    // while the list written beside it carries the payload references. Moving the snapshot up
    // would change the stored text.
    morvane::json::TextWriter result;
    write_tool_result(result, call_id, name, is_error, output, media);
    if (auto snapshot = snapshot_media(tx, session, media); !snapshot) {
      return std::unexpected(snapshot.error());
    }
    content.string("text");
    content.key("role");
    content.string("User");
    content.key("content");
    content.string(result.text());
    content.key("media");
    write_media_list(content, media);
  } else {
    // Here the snapshot comes first, so the record itself holds the references.
    if (auto snapshot = snapshot_media(tx, session, media); !snapshot) {
      return std::unexpected(snapshot.error());
    }
    content.string("tool_result");
    content.key("result");
    write_tool_result(content, call_id, name, is_error, output, media);
  }
  content.end_object();

  // The prefix keeps this event apart from the outcome stored under "raw:" for the same call.
  const std::string source_id = "result:" + std::string(call_id);
  auto seq = agent_history::append_event_row(tx, session, source_id, "result", content.text());
  if (!seq) {
    return std::unexpected(seq.error());
  }
  // The result_seq condition ties the presentation to the outcome it was made from; a row that
  // points at another outcome is not touched.
  auto stmt = tx.prepare(
      "UPDATE agent_calls SET presentation_seq=?3 WHERE session_id=?1 AND call_id=?2 AND result_seq=?4");
  if (!stmt) {
    return std::unexpected(std::move(stmt.error().message));
  }
  auto done = stmt->bind_all(session, call_id, *seq, result_seq);
  if (done) {
    done = stmt->run();
  }
  if (!done) {
    return std::unexpected(std::move(done.error().message));
  }
  return {};
}

}  // namespace morvane::db::schema
