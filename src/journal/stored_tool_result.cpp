/*
 * Shows a run step's stored output one window at a time. The step's row holds either the text
 * itself or a JSON object whose "agentResult" names a session and a call; in that case the text is
 * rendered from the call's journal event after its run, session and checksum have been checked. A
 * large rendering stays in one slot shared by the process and guarded by `rendered_mutex`, with
 * the place where the last window ended. The lock covers comparing and copying the slot's fields,
 * not queries, rendering or scanning, so a reader holds its own `shared_ptr` while the slot may be
 * replaced.
 */
#include "journal/stored_tool_result.hpp"

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/sqlite_error.hpp"
#include "journal/codecs.hpp"
#include "journal/read_reuse.hpp"
#include "journal/stored_checksum.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::journal {
namespace {

struct StepRow {
  std::string run_id;
  std::string output;
};

struct StoredRow {
  std::int64_t seq;
  std::string payload;
  std::string hash;
};

// `fmt::runtime` leaves the pattern unchecked until the call runs, so a pattern should hold the
// one `{}` that `detail` fills.
std::string with_detail(std::string_view pattern, std::string_view detail) {
  return fmt::format(fmt::runtime(pattern), detail);
}

// Indented by two spaces, keys in order; invalid text fails instead of being
// written half.
std::expected<std::string, std::string> indented(const nlohmann::json& value) {
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// A stored result shown in windows is rendered once for all of them: the
// last large one is kept, keyed on its event and checksum, with where the
// last window ended, so that paging through it costs each window only.
constexpr std::size_t kMostRenderedOnce = 1u << 20;

struct RenderedResult {
  std::string session;
  std::int64_t seq = 0;
  std::string hash;
  std::shared_ptr<const std::string> text;
  // Counted in scalars, while `window_pos` counts bytes; both name the same point of `text`, so
  // they are set together under one lock.
  std::uint64_t window_offset = 0;
  std::size_t window_pos = 0;
};

std::mutex rendered_mutex;
std::optional<RenderedResult> rendered;

struct ReferencedText {
  std::shared_ptr<const std::string> text;
  // True when `text` is the slot's own string, which lets the caller go on from the stored window
  // end.
  bool kept = false;
};

// Takes session, call and run as ?1 to ?3. Both queries below share it, so a kept rendering is
// held to the same conditions as a fresh one.
constexpr std::string_view kReferencedRowSql =
    "FROM agent_calls c JOIN agent_events e ON e.session_id=c.session_id AND "
    "e.seq=c.result_seq JOIN agent_sessions s ON s.id=c.session_id WHERE c.session_id=?1 AND c.call_id=?2 AND "
    "c.run_id=?3 AND s.invalidated=0 AND e.kind='tool_outcome'";

std::expected<ReferencedText, std::string> referenced_result(db::Transaction& tx, std::string_view run_id,
                                                             const nlohmann::json& reference) {
  const auto session = reference.find("sessionId");
  if (session == reference.end() || !session->is_string()) {
    return std::unexpected(std::string(invalid_result_session_error));
  }
  const auto call = reference.find("callId");
  if (call == reference.end() || !call->is_string()) return std::unexpected(std::string(invalid_result_call_error));
  // `get_ref` throws on another type, hence the string tests above.
  const std::string& session_key = session->get_ref<const std::string&>();
  const std::string& call_id = call->get_ref<const std::string&>();
  // Runs even when the slot holds this text: a session invalidated since the last window has no
  // row here and fails. The payload is left out, so a hit does not load a large text again.
  auto key = tx.query_one(
      fmt::format("SELECT e.seq,e.payload_hash {}", kReferencedRowSql),
      [](const db::Statement& r) { return std::pair{r.column_int64(0), r.column_text(1)}; }, session_key, call_id,
      run_id);
  if (!key) return std::unexpected(with_detail(stored_result_unavailable_error, key.error()));
  {
    const std::lock_guard lock(rendered_mutex);
    if (rendered && rendered->session == session_key && rendered->seq == key->first && rendered->hash == key->second)
      return ReferencedText{rendered->text, true};
  }
  auto row = tx.query_one(
      fmt::format("SELECT e.seq,e.payload,e.payload_hash {}", kReferencedRowSql),
      [](const db::Statement& r) { return StoredRow{r.column_int64(0), r.column_text(1), r.column_text(2)}; },
      session_key, call_id, run_id);
  if (!row) return std::unexpected(with_detail(stored_result_unavailable_error, row.error()));
  // Checked on the raw stored text before decoding, so a damaged payload is reported as a checksum
  // mismatch and not as a parse error.
  if (auto sound = journal_check_stored({session_key, "agent_events", row->seq, "payload"}, row->payload, row->hash,
                                        stored_result_checksum_error);
      !sound) {
    return std::unexpected(std::move(sound.error()));
  }
  auto outcome = journal_decode_payload<nlohmann::json>(row->payload);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // A reuse is shown from its source, which is checked at every read.
  const bool reuse = outcome->is_object() && outcome->contains("reusedFrom");
  if (auto done = journal_reused_result(tx, session_key, *outcome, false); !done) {
    return std::unexpected(std::move(done.error()));
  }
  // Looked up after the reuse step, because a reused read shows the output of its source. An
  // outcome that is no object, or has no "output", is shown as the text `null`.
  const auto output = outcome->is_object() ? outcome->find("output") : outcome->end();
  auto text = indented(output == outcome->end() ? nlohmann::json() : *output);
  if (!text) return std::unexpected(std::move(text.error()));
  auto shared = std::make_shared<const std::string>(std::move(*text));
  // A reuse is not kept because the slot's key holds the checksum of this event, not of the
  // source. The size is in bytes after rendering: 1048575 is rendered again for the next window,
  // 1048576 is kept.
  if (reuse || shared->size() < kMostRenderedOnce) return ReferencedText{std::move(shared), false};
  const std::lock_guard lock(rendered_mutex);
  rendered = RenderedResult{.session = session_key, .seq = row->seq, .hash = row->hash, .text = shared};
  return ReferencedText{std::move(shared), true};
}

// The window from `offset`, skipping from `known_pos`, the byte where
// scalar `known_offset` starts, when that lies before it.
OutputWindow window_from(std::string_view text, std::uint64_t offset, std::uint64_t known_offset,
                         std::size_t known_pos, std::size_t& end_pos) {
  std::size_t pos = 0;
  std::uint64_t skipped = 0;
  // With 16384 known, offset 32768 skips 16384 scalars more; offset 100 lies before it and counts
  // again from byte 0.
  if (known_offset <= offset && known_pos <= text.size()) {
    pos = known_pos;
    skipped = known_offset;
  }
  // An offset past the end leaves `pos` at the end of the text, which gives an empty window and no
  // next offset.
  for (; skipped < offset && pos < text.size(); ++skipped) next_scalar(text, pos);
  const std::string_view rest = text.substr(pos);
  const std::string_view taken = cut_to_scalars(rest, output_window_chars);
  OutputWindow window{std::string(taken), std::nullopt};
  end_pos = pos + taken.size();
  if (taken.size() < rest.size()) {
    // The next offset counts scalars, not bytes: 20000 characters give 16384 after the first
    // window and none after the second. The test subtracts so that it cannot wrap, and the sum
    // stops at the maximum.
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t count = count_scalars(taken);
    window.next_offset = offset > max - count ? max : offset + count;
  }
  return window;
}

// A window of a kept rendering, going on from where the last one ended.
OutputWindow kept_window(const std::shared_ptr<const std::string>& text, std::uint64_t offset) {
  std::uint64_t known_offset = 0;
  std::size_t known_pos = 0;
  {
    const std::lock_guard lock(rendered_mutex);
    // Compares pointers, not contents: once another result has taken the slot, its position means
    // nothing for this text and the scan starts at 0.
    if (rendered && rendered->text == text) {
      known_offset = rendered->window_offset;
      known_pos = rendered->window_pos;
    }
  }
  std::size_t end_pos = 0;
  OutputWindow window = window_from(*text, offset, known_offset, known_pos, end_pos);
  // The scan ran unlocked, so the slot is tested again. Two readers at different places may
  // overwrite each other's position; as offset and byte are written as a pair, that costs extra
  // skipping, not a wrong window.
  if (window.next_offset) {
    const std::lock_guard lock(rendered_mutex);
    if (rendered && rendered->text == text) {
      rendered->window_offset = *window.next_offset;
      rendered->window_pos = end_pos;
    }
  }
  return window;
}

}  // namespace

OutputWindow output_window(std::string_view text, std::uint64_t offset) {
  std::size_t end_pos = 0;
  return window_from(text, offset, 0, 0, end_pos);
}

std::expected<OutputWindow, std::string> journal_stored_tool_result(db::Transaction& tx, std::string_view step_id,
                                                                    std::uint64_t offset) {
  auto step = tx.query_one(
      "SELECT run_id,output_json FROM execution_steps WHERE id=?1 AND output_json IS NOT NULL",
      [](const db::Statement& r) { return StepRow{r.column_text(0), r.column_text(1)}; }, step_id);
  if (!step) {
    // The step id comes from the caller: name it rather than the storage's no-row text.
    if (step.error() == db::kNoRowsMessage)
      return std::unexpected(with_detail(result_unavailable_error,
                                         fmt::format(fmt::runtime(no_stored_output_detail), shown_id(step_id))));
    return std::unexpected(with_detail(result_unavailable_error, step.error()));
  }
  std::string text = std::move(step->output);
  // With exceptions off, output that is not JSON parses to a discarded value, which is no object,
  // so it is shown as stored.
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_object()) {
    const auto reference = parsed.find("agentResult");
    if (reference != parsed.end() && reference->is_object()) {
      auto result = referenced_result(tx, step->run_id, *reference);
      // A reference that cannot be followed is an error; its raw JSON is not shown in place of the
      // result.
      if (!result) return std::unexpected(std::move(result.error()));
      if (result->kept) return kept_window(result->text, offset);
      return output_window(*result->text, offset);
    }
  }
  return output_window(text, offset);
}

}  // namespace morvane::journal
