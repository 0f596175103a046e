/*
 * Lets a repeated read answer from an earlier tool outcome of the same turn, and keeps the stored
 * form of such outcomes small. A lookup finds the newest matching outcome and returns its output
 * with media inline. An outcome that names a source in "reusedFrom" is checked against that source
 * and stored without its output, which loading puts back. Outcomes without it have their content
 * items converted between stored and presented form. Stored rows pass their checksum before they
 * are decoded.
 */
#include "journal/read_reuse.hpp"

#include <array>
#include <limits>

#include "db/connection.hpp"
#include "journal/codecs.hpp"
#include "journal/operations.hpp"
#include "journal/payloads.hpp"
#include "journal/stored_checksum.hpp"
#include "records/content_block.hpp"
#include "utils/json/strict_equal.hpp"

namespace morvane::journal {
namespace {

using Done = std::expected<void, std::string>;

constexpr std::array<std::string_view, 4> kReusableTools = {
    "internal.pdf.preview", "internal.pdf.read_pages", "internal.pdf.search_text", "internal.pdf.extract_details"};

// The identity must be an object whose "tool" is a string equal to one of the listed ids; anything
// else means no reuse.
bool reusable_tool(const nlohmann::json& identity) {
  if (!identity.is_object()) return false;
  const auto tool = identity.find("tool");
  if (tool == identity.end() || !tool->is_string()) return false;
  for (const auto id : kReusableTools) {
    if (tool->get_ref<const std::string&>() == id) return true;
  }
  return false;
}

// An absent member counts as null.
const nlohmann::json& member_or_null(const nlohmann::json& value, std::string_view key) {
  // The static null gives the function something to return by reference when the member is
  // missing. A found member is a reference into the value, so it must not outlive it.
  static const nlohmann::json null_value;
  if (!value.is_object()) return null_value;
  const auto found = value.find(key);
  return found == value.end() ? null_value : *found;
}

// Accepts the JSON boolean true; the number 1 or the string "true" does not count.
bool is_true(const nlohmann::json& value, std::string_view key) {
  const auto& member = member_or_null(value, key);
  return member.is_boolean() && member.get<bool>();
}

// nlohmann::json stores parsed non-negative integers as unsigned and reports them as integers too,
// so the two kinds are told apart first. A parsed 7 takes the unsigned branch and -7 the signed
// one. Values above 9223372036854775807 would not fit the signed result and give nullopt, as do
// floats and strings.
std::optional<std::int64_t> reused_from(const nlohmann::json& payload) {
  const auto& member = member_or_null(payload, "reusedFrom");
  if (member.is_number_integer() && !member.is_number_unsigned()) return member.get<std::int64_t>();
  if (member.is_number_unsigned() &&
      member.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(member.get<std::uint64_t>());
  }
  return std::nullopt;
}

// load_source leaves the sequence number 0, as it already knows which row it asked for;
// reusable_read fills it from the query.
struct StoredOutcome {
  std::int64_t seq;
  std::string payload;
  std::string payload_hash;
};

// The row must belong to this session and be a tool outcome, so a number pointing at another kind
// of event fails as unavailable. The result is in stored form, with media still as references.
std::expected<nlohmann::json, std::string> load_source(db::Transaction& tx, std::string_view session,
                                                       std::int64_t seq) {
  auto row = tx.query_one(
      "SELECT payload,payload_hash FROM agent_events WHERE session_id=?1 AND seq=?2 AND kind='tool_outcome'",
      [](const db::Statement& r) { return StoredOutcome{0, r.column_text(0), r.column_text(1)}; }, session, seq);
  if (!row) return std::unexpected(std::string(reused_source_unavailable_prefix) + row.error());
  if (auto sound = journal_check_stored({session, "agent_events", seq, "payload"}, row->payload, row->payload_hash,
                                        reused_source_checksum_error);
      !sound) {
    return std::unexpected(std::move(sound.error()));
  }
  return journal_decode_payload<nlohmann::json>(row->payload);
}

// Both outcomes must have succeeded, with equal tool ids and equal read identities.
bool identity_matches(const nlohmann::json& source, const nlohmann::json& payload) {
  // A source may not itself be a reuse, so a reference is one step long. This also bounds the
  // recursion in journal_reused_result.
  if (source.is_object() && source.contains("reusedFrom")) return false;
  if (!is_true(source, "ok") || !is_true(payload, "ok")) return false;
  if (!json::json_equal_strict(member_or_null(source, "toolId"), member_or_null(payload, "toolId"))) return false;
  const auto& identity = member_or_null(source, "readIdentity");
  // Two missing identities would compare equal as null, so a source without one is refused first.
  if (identity.is_null()) return false;
  return json::json_equal_strict(identity, member_or_null(payload, "readIdentity"));
}

// Tool content items are stored as content blocks whose media lie in the
// session's payload store, and are presented again (media inline) on loading.
Done normalise_content(db::Transaction& tx, std::string_view session, nlohmann::json& payload, bool storing) {
  // A payload that is not an object is left alone, and a missing output is written as null. Items
  // are replaced one by one, so an error can leave the earlier ones converted; the payload should
  // then be dropped.
  if (!payload.is_object()) return {};
  if (!payload.contains("output")) payload["output"] = nullptr;
  auto& output = payload["output"];
  if (!output.is_object()) return {};
  const auto content = output.find("content");
  if (content == output.end() || !content->is_array() || content->empty()) return {};
  JournalPayloadStore store(tx, session);
  for (auto& item : *content) {
    if (storing) {
      auto block = records::parse_tool_content_block(item, store);
      if (!block) return std::unexpected(std::move(block.error()));
      item = records::serialize_content_block(*block);
      continue;
    }
    auto block = records::deserialize_content_block(item);
    if (!block) return std::unexpected(std::string(invalid_stored_content_prefix) + block.error());
    auto presented = records::present_content_block(*block, store);
    if (!presented) return std::unexpected(std::move(presented.error()));
    item = std::move(*presented);
  }
  return {};
}

}  // namespace

// Without a usable "reusedFrom" this is a plain conversion of the content. With one, the source is
// loaded and matched in both directions, so loading repeats the identity check made on storing.
std::expected<void, std::string> journal_reused_result(db::Transaction& tx, std::string_view session,
                                                       nlohmann::json& payload, bool storing) {
  const auto seq = reused_from(payload);
  if (!seq) return normalise_content(tx, session, payload, storing);
  auto source = load_source(tx, session, *seq);
  if (!source) return std::unexpected(std::move(source.error()));
  if (!identity_matches(*source, payload)) return std::unexpected(std::string(invalid_reused_identity_error));
  if (storing) {
    // The source holds media as references while the new payload carries its output as presented,
    // so a copy of the source is brought into that form before comparing. The copy has no
    // "reusedFrom", so the nested call goes straight to normalise_content.
    nlohmann::json copy = *source;
    if (auto done = journal_reused_result(tx, session, copy, false); !done) return done;
    if (!json::json_equal_strict(member_or_null(payload, "output"), member_or_null(copy, "output"))) {
      return std::unexpected(std::string(reused_output_differs_error));
    }
    // The equal output can be left out, since loading takes it from the source again.
    payload.erase("output");
    return {};
  }
  // The source's output arrives in stored form, so it still has to be presented.
  payload["output"] = member_or_null(*source, "output");
  return normalise_content(tx, session, payload, false);
}

// A row qualifies if it is the result of a started call, succeeded, is no reuse itself and comes
// after the session's last turn end. With a turn end at 12, rows from 13 on count; with none, the
// limit is 0. The newest match wins, and no match is an empty optional, not an error.
std::expected<std::optional<ReusableRead>, std::string> reusable_read(db::Transaction& tx, std::string_view session,
                                                                      const nlohmann::json& identity) {
  // SQLite compares the identities as minified JSON text, so key order matters. The journal's own
  // writer is used to match the form in which payloads are stored.
  const std::string identity_text = journal_json_text(identity);
  auto row = tx.query_optional(
      "SELECT e.seq,e.payload,e.payload_hash FROM agent_events e JOIN agent_calls c ON c.session_id=e.session_id "
      "AND c.result_seq=e.seq              WHERE e.session_id=?1 AND e.kind='tool_outcome' AND c.started=1 AND "
      "json_extract(e.payload,'$.ok')=1              AND json_extract(e.payload,'$.readIdentity')=json(?2) AND "
      "json_extract(e.payload,'$.reusedFrom') IS NULL              AND e.seq>COALESCE((SELECT max(seq) FROM "
      "agent_events WHERE session_id=?1 AND kind='turn_end'),0) ORDER BY e.seq DESC LIMIT 1",
      [](const db::Statement& r) { return StoredOutcome{r.column_int64(0), r.column_text(1), r.column_text(2)}; },
      session, identity_text);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  const std::int64_t seq = (*row)->seq;
  const std::string& payload = (*row)->payload;
  if (auto sound = journal_check_stored({session, "agent_events", seq, "payload"}, payload, (*row)->payload_hash,
                                        reused_checksum_error);
      !sound) {
    return std::unexpected(std::move(sound.error()));
  }
  auto value = journal_decode_payload<nlohmann::json>(payload);
  if (!value) return std::unexpected(std::move(value.error()));
  // The query has ruled out reuses, so this call turns the stored content into its presented form.
  if (auto done = journal_reused_result(tx, session, *value, false); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return ReusableRead{seq, member_or_null(*value, "output")};
}

// A tool outside the list or a run without a database is an ordinary miss, answered before any
// query.
std::expected<std::optional<ReusableRead>, std::string> journal_reuse_read(const JournalRun& run,
                                                                           const nlohmann::json& identity) {
  if (!reusable_tool(identity) || !run.db) return std::nullopt;
  std::string session = journal_session_key(run);
  // The job captures its own copies of the session key and identity, so it does not depend on the
  // caller's variables.
  return journal_operation(*run.db, op::read_reuse, session,
                           [session, identity](db::Transaction& tx) { return reusable_read(tx, session, identity); });
}

}  // namespace morvane::journal
