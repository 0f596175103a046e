/*
 * Carries out the user's decision on a run that waits for approval: approve it, reject it or send
 * it back with feedback. Each path loads the pending record with its payload text, stores the
 * decision and only then sets a run going. Approval resumes the waiting run, a rejection asks for
 * a follow-up run, and feedback becomes the message of a newly prepared run. Checks that can
 * refuse the request come before the decision is stored, so such a refusal leaves the approval
 * pending.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "app/chat_runtime/chat_progress.hpp"
#include "app/chat_runtime/chat_runtime.hpp"
#include "chat/approval_verification.hpp"
#include "chat/pending_approval_decisions.hpp"
#include "chat/run_state_storage.hpp"
#include "db/db_facade.hpp"
#include "orchestrator/turn/tool_runtime.hpp"
#include "records/approval_payload.hpp"
#include "file_access/approved_path_grant.hpp"
#include "file_access/effective_access_roots.hpp"
#include "file_access/file_access_grant_upsert.hpp"
#include "settings/settings_load.hpp"
#include "utils/json/codec.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"
#include "workspace/sql_steps.hpp"

namespace morvane::app {
namespace {

inline constexpr const char* kInvalidPayload = "Invalid approval payload: {}";
// Goes to the model as the new run's message; the first placeholder takes the capability name, the
// second the trimmed feedback.
inline constexpr const char* kRevisionMessage =
    "Do not execute the pending write request for {} yet. Revise the plan using this feedback:\n\n{}";
// Stored with the change request, unlike the message above, and so carries no feedback text.
inline constexpr const char* kRevisionNote =
    "The pending write request for {} was not approved and has been sent back for revision.";

// The payload stays raw text here because the callers read it differently: approval looks for a
// file access grant in it, rejection parses the whole payload to learn its type.
struct PendingWithPayload {
  records::PendingCapabilityApprovalRecord approval;
  std::string payload_text;
};

std::expected<PendingWithPayload, std::string> load_pending(const ChatRuntime& runtime,
                                                            const std::string& conversation_id) {
  auto pending = chat::pending_capability_approval(runtime.db, conversation_id);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (!*pending) return std::unexpected(std::string(kNoPendingApproval));
  // The payload needs a second read, keyed by the id just found. If the row has gone in between,
  // the caller gets the same "no pending approval" text as when there was none. A null column
  // becomes empty text, which is left to the payload readers to judge.
  auto text = db::db_read(runtime.db, chat::kOpPendingCapabilityApproval, (*pending)->run_id,
                          [id = (*pending)->id](db::Transaction& tx) -> std::expected<std::string, std::string> {
                            auto row = storage_steps::first_row(
                                tx, "SELECT approval_payload_json FROM execution_pending_approvals WHERE id = ?1", id);
                            if (!row) return std::unexpected(std::move(row.error()));
                            if (!*row) return std::unexpected(std::string(kNoPendingApproval));
                            return (*row)->column_optional_text(0).value_or("");
                          });
  if (!text) return std::unexpected(std::move(text.error()));
  return PendingWithPayload{std::move(**pending), std::move(*text)};
}

}  // namespace

// Order matters here: the grant and its path are checked, the approval is stored, then the
// permanent grant, and last the run is started. `decision` is passed on with the approval;
// `reject_pending_capability` uses it to resume a run with "reject".
std::expected<chat::ConversationView, std::string> approve_pending_capability(
    const ChatRuntime& runtime, const AppHandle& app, const std::string& conversation_id, bool permanent,
    const std::optional<std::string>& decision) {
  auto pending = load_pending(runtime, conversation_id);
  if (!pending) return std::unexpected(std::move(pending.error()));
  auto grant = chat::file_access_grant_from_payload(pending->payload_text);
  if (!grant) return std::unexpected(std::move(grant.error()));
  if (permanent && !*grant) return std::unexpected(std::string(kPermanentOnlyForFiles));
  if (permanent) {
    // The grant's own refusal of a path that has gone, before anything is stored.
    const auto& path = (*grant)->path;
    // A grant is certain to be present here, since the check above has turned away a permanent
    // request without one. Any kind other than "file" is checked as a folder.
    auto exists = (*grant)->kind == "file" ? file_access::resolve_existing_file(path)
                                           : file_access::resolve_existing_folder(path);
    if (!exists) return std::unexpected(std::move(exists.error()));
  }
  // Yields the config the run is resumed with, which is why the start below keeps the approval's
  // own run id.
  auto config = chat::approve_pending_capability(runtime.db, pending->approval, decision, *grant, conversation_id);
  if (!config) return std::unexpected(std::move(config.error()));
  // The permanent grant is stored only once the approval itself held, so a
  // stale approval leaves no grant behind; a failed store leaves the run on
  // its temporary grant.
  std::optional<std::string> grant_failure;
  if (permanent) {
    auto stored = file_access::upsert_file_access_grant(runtime.tools->file_access, (*grant)->path,
                                                         (*grant)->kind, *(*grant)->tier, !(*grant)->created_path);
    if (!stored) grant_failure = std::move(stored.error());
  }
  auto state = load_chat_state(runtime, conversation_id);
  if (!state) return state;
  // Announced before the start, so this report precedes whatever the resumed run emits itself.
  mark_run_progress(runtime, app, conversation_id, pending->approval.run_id, "running", "Executing approved action");
  chat::ChatRunStart start{
      .conversation_id = conversation_id, .run_id = pending->approval.run_id, .config = std::move(*config)};
  if (auto started = check_run_start(runtime, app, std::move(start)); !started)
    return std::unexpected(std::move(started.error()));
  // Told only after the run has started: the run carries on, while the caller gets this error in
  // place of the view.
  if (grant_failure) return std::unexpected(std::move(*grant_failure));
  return state;
}

std::expected<chat::ConversationView, std::string> reject_pending_capability(const ChatRuntime& runtime,
                                                                             const AppHandle& app,
                                                                             const std::string& conversation_id) {
  auto pending = load_pending(runtime, conversation_id);
  if (!pending) return std::unexpected(std::move(pending.error()));
  auto payload = records::parse_approval_payload(pending->payload_text);
  if (!payload) return std::unexpected(fmt::format(kInvalidPayload, payload.error()));
  // This kind of approval is not closed as a rejected write. Its run is resumed with the decision
  // "reject", through the same path an approval takes.
  if (std::holds_alternative<records::A2aRunControlApproval>(*payload))
    return approve_pending_capability(runtime, app, conversation_id, false, std::string("reject"));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  if (auto rejected = chat::reject_pending_write(runtime.db, conversation_id, pending->approval, *now); !rejected)
    return std::unexpected(std::move(rejected.error()));
  (void)spawn_follow_up_run(runtime, app, conversation_id, pending->approval.run_id);
  // Reached whether or not the follow-up run could be started, as its result is discarded: the
  // stored rejection stands by itself. The view is read afterwards, so it includes the rejection.
  return load_chat_state(runtime, conversation_id);
}

// Refuses the pending write for now and starts a run whose message asks the model to revise its
// plan.
std::expected<chat::ConversationView, std::string> send_pending_write_back(const ChatRuntime& runtime,
                                                                           const AppHandle& app,
                                                                           const std::string& conversation_id,
                                                                           const std::string& feedback) {
  auto pending = load_pending(runtime, conversation_id);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // Trimming first means that feedback of blanks only becomes empty, and the test below also holds
  // for empty text, so "  " is refused just like a lone control character.
  const std::string trimmed(trim_unicode_whitespace(feedback));
  // Control characters alone say nothing to the model.
  if (std::ranges::all_of(trimmed, [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
    return std::unexpected(std::string(kRevisionFeedbackEmpty));
  const std::string& name = pending->approval.capability_name;
  const std::string message = fmt::format(kRevisionMessage, name, trimmed);
  const std::string note = fmt::format(kRevisionNote, name);
  // Settings, endpoint and message size are checked before the change request is stored, so a
  // failure here leaves the approval as it was. The size check covers the full message with its
  // fixed wording, not just the feedback.
  auto loaded = settings::load_settings(runtime.settings);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (auto valid = validate_model_endpoint(*loaded); !valid) return std::unexpected(std::move(valid.error()));
  if (auto fits = check_message_fits(*loaded, message); !fits) return std::unexpected(std::move(fits.error()));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  if (auto sent = chat::request_pending_write_change(runtime.db, conversation_id, pending->approval, note, *now);
      !sent)
    return std::unexpected(std::move(sent.error()));
  // The revision run inherits the config of the run that asked for the write.
  auto config = chat::load_run_config(runtime.db, pending->approval.run_id);
  if (!config) return std::unexpected(std::move(config.error()));
  auto start = prepare_message_run(runtime, std::move(*loaded), conversation_id, message, std::move(*config));
  if (!start) return std::unexpected(std::move(start.error()));
  auto state = load_chat_state(runtime, conversation_id);
  if (!state) return state;
  // Uses the run id of the prepared start, not that of the approval, and must come before the
  // start is moved away below.
  mark_run_progress(runtime, app, conversation_id, start->run_id, "running", "Revising pending write request");
  if (auto started = check_run_start(runtime, app, std::move(*start)); !started)
    return std::unexpected(std::move(started.error()));
  return state;
}

}  // namespace morvane::app
