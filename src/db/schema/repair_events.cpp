#include "db/schema/repair_events.hpp"

#include "db/connection.hpp"
#include "db/schema/result_media.hpp"
#include "utils/base64.hpp"
#include "utils/hex.hpp"
#include "utils/json/text_writer.hpp"
#include "utils/sha256.hpp"
#include "utils/json/strict_equal.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <span>
#include <vector>

namespace morvane::db::schema {
namespace {

using nlohmann::json;

constexpr std::string_view kIdentityTaken =
    "context.recoverable: event identity already belongs to different immutable content";
constexpr std::string_view kNotSnapshotted =
    "context.recoverable: media must be snapshotted before admission";
constexpr std::string_view kPayloadPrefix = "agent-payload:";

std::string hex_sha256(std::string_view first, std::string_view second = {},
                       std::string_view third = {}) {
  Sha256 hash;
  hash.update(first);
  hash.update(second);
  hash.update(third);
  const Sha256Digest digest = hash.finish();
  return lower_hex(digest);
}

bool acceptable_mime_type(std::string_view mime) {
  const std::string_view essence = mime.substr(0, mime.find(';'));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= essence.size()) {
    return false;
  }
  constexpr std::string_view kExtra = "!#$&^_.+-/";
  for (const char c : essence) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kExtra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  for (const char c : mime) {
    if (c < 0x20 || c > 0x7E || c == ',') {
      return false;
    }
  }
  return true;
}

std::expected<std::string, std::string> store_payload(Connection& tx, std::string_view session,
                                                      std::string_view mime, std::string_view bytes) {
  if (!acceptable_mime_type(mime)) {
    return std::unexpected("context.recoverable: invalid payload MIME type");
  }
  const std::string digest = hex_sha256(mime, std::string_view("\0", 1), bytes);
  auto stmt =
      tx.prepare("INSERT OR IGNORE INTO agent_payloads(session_id,digest,mime_type,bytes) VALUES(?1,?2,?3,?4)");
  if (!stmt) {
    return std::unexpected(std::move(stmt.error().message));
  }
  auto done = stmt->bind_all(session, digest, mime);
  if (done) {
    done = stmt->bind_blob(4, std::as_bytes(std::span(bytes.data(), bytes.size())));
  }
  if (done) {
    done = stmt->run();
  }
  if (!done) {
    return std::unexpected(std::move(done.error().message));
  }
  return std::string(kPayloadPrefix) + digest;
}

std::expected<void, std::string> verify_payload(Connection& tx, std::string_view session,
                                                std::string_view reference) {
  if (reference.size() < kPayloadPrefix.size() || !reference.starts_with(kPayloadPrefix)) {
    return std::unexpected("context.recoverable: invalid payload reference");
  }
  constexpr std::string_view kUnavailable = "context.recoverable: immutable media snapshot unavailable: ";
  auto stmt = tx.prepare("SELECT mime_type,bytes FROM agent_payloads WHERE session_id=?1 AND digest=?2");
  if (!stmt) {
    return std::unexpected(std::string(kUnavailable) + stmt.error().message);
  }
  auto row = stmt->bind_all(session, reference.substr(kPayloadPrefix.size()));
  if (row) {
    row = stmt->step_row();
  }
  if (!row) {
    return std::unexpected(std::string(kUnavailable) + row.error().message);
  }
  const std::string mime = stmt->column_text(0);
  const std::string bytes = stmt->column_text(1);
  if (std::string(kPayloadPrefix) + hex_sha256(mime, std::string_view("\0", 1), bytes) != reference) {
    return std::unexpected("context.recoverable: immutable media snapshot checksum mismatch");
  }
  return {};
}

// Every media entry of an admitted message is stored once per session and
// replaced by its payload reference.
std::expected<void, std::string> snapshot_media(Connection& tx, std::string_view session,
                                                std::vector<std::string>& media) {
  constexpr std::string_view kMarker = ";base64,";
  for (auto& entry : media) {
    if (entry.size() < 5) {
      return std::unexpected(std::string(kNotSnapshotted));
    }
    if (entry.starts_with("data:")) {
      const auto marker = entry.find(kMarker, 5);
      if (marker != std::string::npos) {
        const std::string mime = entry.substr(5, marker - 5);
        auto bytes = base64_decode(std::string_view(entry).substr(marker + kMarker.size()));
        if (!bytes) {
          return std::unexpected("context.recoverable: invalid media encoding: " + bytes.error());
        }
        auto reference = store_payload(tx, session, mime, *bytes);
        if (!reference) {
          return std::unexpected(reference.error());
        }
        entry = std::move(*reference);
        continue;
      }
    }
    if (entry.size() < kPayloadPrefix.size() || !entry.starts_with(kPayloadPrefix)) {
      return std::unexpected(std::string(kNotSnapshotted));
    }
    if (auto verified = verify_payload(tx, session, entry); !verified) {
      return std::unexpected(verified.error());
    }
  }
  return {};
}

std::expected<std::int64_t, std::string> append_event(Connection& tx, std::string_view session,
                                                      std::string_view source_id, std::string_view kind,
                                                      const std::string& payload) {
  const std::string hash = journal_event_hash(payload);
  {
    auto stmt = tx.prepare("SELECT seq,kind,payload_hash FROM agent_events WHERE session_id=?1 AND source_id=?2");
    if (!stmt) {
      return std::unexpected(std::move(stmt.error().message));
    }
    if (auto bound = stmt->bind_all(session, source_id); !bound) {
      return std::unexpected(std::move(bound.error().message));
    }
    auto row = stmt->step();
    if (!row) {
      return std::unexpected(std::move(row.error().message));
    }
    if (*row) {
      if (stmt->column_text(1) == kind && stmt->column_text(2) == hash) {
        return stmt->column_int64(0);
      }
      return std::unexpected(std::string(kIdentityTaken));
    }
  }
  std::int64_t seq = 0;
  {
    auto stmt = tx.prepare("UPDATE agent_sessions SET next_seq=next_seq+1 WHERE id=?1 RETURNING next_seq-1");
    if (!stmt) {
      return std::unexpected(std::move(stmt.error().message));
    }
    auto row = stmt->bind(1, session);
    if (row) {
      row = stmt->step_row();
    }
    if (!row) {
      return std::unexpected(std::move(row.error().message));
    }
    seq = stmt->column_int64(0);
    if (auto rest = stmt->run(); !rest) {
      return std::unexpected(std::move(rest.error().message));
    }
  }
  auto stmt = tx.prepare(
      "INSERT INTO agent_events(session_id,seq,source_id,kind,payload,payload_hash) VALUES (?1,?2,?3,?4,?5,?6)");
  if (!stmt) {
    return std::unexpected(std::move(stmt.error().message));
  }
  auto done = stmt->bind_all(session, seq, source_id, kind, payload, hash);
  if (done) {
    done = stmt->run();
  }
  if (!done) {
    return std::unexpected(std::move(done.error().message));
  }
  return seq;
}

// Drops the text items that only repeat the structured content.
void drop_repeated_structured_text(json& outcome) {
  const auto output = outcome.find("output");
  if (output == outcome.end() || !output->is_object()) {
    return;
  }
  const auto structured = output->find("structuredContent");
  const auto content = output->find("content");
  if (structured == output->end() || content == output->end() || !content->is_array()) {
    return;
  }
  json kept = json::array();
  for (auto& item : *content) {
    bool repeats = false;
    if (item.is_object()) {
      const auto type = item.find("type");
      const auto text = item.find("text");
      if (type != item.end() && type->is_string() && type->get_ref<const std::string&>() == "text" &&
          text != item.end() && text->is_string()) {
        const json parsed = json::parse(text->get_ref<const std::string&>(), nullptr, false);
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

bool outcome_is_error(const json& outcome) {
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

std::string journal_event_hash(std::string_view text) { return hex_sha256(text); }

std::string canonical_json_text(const nlohmann::json& value) { return morvane::json::write_json_compact(value); }

json legacy_call_outcome(std::string_view call_id) {
  json output = json::object();
  output["executed"] = false;
  output["isError"] = true;
  output["message"] = "Unstarted legacy bridge call cancelled at the context migration boundary";
  output["status"] = "migration_cancelled";
  json outcome = json::object();
  outcome["callId"] = call_id;
  outcome["ok"] = false;
  outcome["output"] = std::move(output);
  return outcome;
}

std::expected<std::int64_t, std::string> append_tool_outcome(Connection& tx, std::string_view session,
                                                             std::string_view source_id, json outcome) {
  if (outcome.is_object() && !outcome.contains("output")) {
    outcome["output"] = nullptr;
  }
  return append_event(tx, session, source_id, "tool_outcome", canonical_json_text(outcome));
}

std::expected<void, std::string> present_tool_outcome(Connection& tx, std::string_view session,
                                                      std::string_view call_id, std::string_view name,
                                                      const json& outcome, std::int64_t result_seq) {
  const bool is_error = outcome_is_error(outcome);
  json filtered = outcome;
  drop_repeated_structured_text(filtered);
  std::vector<std::string> media;
  const json output = extract_result_media(filtered, media);

  morvane::json::TextWriter content;
  content.begin_object();
  content.key("kind");
  if (call_id.size() >= 12 && call_id.starts_with("planned-call")) {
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
    if (auto snapshot = snapshot_media(tx, session, media); !snapshot) {
      return std::unexpected(snapshot.error());
    }
    content.string("tool_result");
    content.key("result");
    write_tool_result(content, call_id, name, is_error, output, media);
  }
  content.end_object();

  const std::string source_id = "result:" + std::string(call_id);
  auto seq = append_event(tx, session, source_id, "result", content.text());
  if (!seq) {
    return std::unexpected(seq.error());
  }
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
