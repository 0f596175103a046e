/*
 * Gathers what is stored about one conversation into a view, a snapshot or a single message page,
 * reading through the one transaction the caller passes in. The summary is loaded first, since it
 * doubles as the existence check and gives an unknown id its error. After that each part is loaded
 * and moved into the result, and the first failure ends the read with that error. View and
 * snapshot share the same helpers but differ in how they pick the active run and what they keep of
 * the message page.
 */
#include "chat/conversation_reads.hpp"

#include <fmt/format.h>

#include "chat/conversation_summary.hpp"
#include "chat/run_rows.hpp"
#include "chat/runtime_state_storage.hpp"
#include "chat/steering_queue.hpp"
#include "chat/step_rows.hpp"
#include "chat/transcript_storage.hpp"
#include "db/connection.hpp"
#include "utils/text.hpp"

namespace morvane::chat {
namespace {

// Two layers are unwrapped: the outer one holds a database error, the inner one is empty when
// there is no such conversation. Turning the empty case into an error here spares the callers a
// second check.
std::expected<ConversationSummary, std::string> existing_summary(db::Transaction& tx, std::string_view id) {
  auto summary = conversation_summary(tx, id, kCompactionNotePrefix);
  if (!summary) return std::unexpected(std::move(summary.error()));
  if (!*summary) return std::unexpected(fmt::format(fmt::runtime(kConversationNotFound), shown_id(id)));
  return std::move(**summary);
}

// The stored budget, or the default one measured now; the default is always
// computed, so a clock failure fails the read either way.
std::expected<model::ContextBudgetRecord, std::string> context_budget_of(db::Transaction& tx, std::string_view id) {
  auto runtime = load_runtime_state(tx, id);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  // A default-constructed runtime state carries nothing of this conversation, so the result does
  // not depend on the id.
  auto fallback = records::conversation_context_budget(records::ConversationRuntimeState{});
  if (!fallback) return std::unexpected(std::move(fallback.error()));
  if (runtime->context_budget) return std::move(*runtime->context_budget);
  return std::move(*fallback);
}

}  // namespace

// Fills the view as it goes, so after an error the caller holds a half-filled view and should drop
// it, as build_conversation_state does.
std::expected<void, std::string> read_view_history(db::Transaction& tx, std::string_view conversation_id,
                                                   ConversationView& view) {
  auto summary = existing_summary(tx, conversation_id);
  if (!summary) return std::unexpected(std::move(summary.error()));
  view.conversation = std::move(*summary);
  auto budget = context_budget_of(tx, conversation_id);
  if (!budget) return std::unexpected(std::move(budget.error()));
  view.context_budget = std::move(*budget);
  auto runs = list_conversation_runs(tx, conversation_id);
  if (!runs) return std::unexpected(std::move(runs.error()));
  view.runs = std::move(*runs);
  // Takes the first run whatever its status, so the choice rests on the order
  // list_conversation_runs returns; the snapshot asks latest_execution_run instead. The run is
  // copied, not moved, because it stays in runs as well. With no runs, active_run keeps its
  // previous value, which is unset in a fresh view.
  if (!view.runs.empty()) view.active_run = view.runs.front();
  // No cursor means the newest page. The page's next_cursor is dropped because the view has no
  // place for it, so with 250 messages the view asks for 100 and does not show that older ones
  // exist; read_messages_page reaches those.
  auto page = page_chat_messages(tx, conversation_id, std::nullopt, kDefaultMessageLimit, kCompactionNotePrefix);
  if (!page) return std::unexpected(std::move(page.error()));
  view.messages = std::move(page->items);
  auto steps = list_conversation_steps(tx, conversation_id);
  if (!steps) return std::unexpected(std::move(steps.error()));
  view.steps = std::move(*steps);
  return {};
}

// Has no existence check of its own and relies on read_view_history having run for the same id.
std::expected<void, std::string> read_view_pending(db::Transaction& tx, std::string_view conversation_id,
                                                   ConversationView& view) {
  auto approval = load_pending_approval(tx, conversation_id);
  if (!approval) return std::unexpected(std::move(approval.error()));
  view.pending_capability_approval = std::move(*approval);
  auto steers = list_queued_steers(tx, conversation_id);
  if (!steers) return std::unexpected(std::move(steers.error()));
  view.pending_steers = std::move(*steers);
  return {};
}

std::expected<ConversationView, std::string> build_conversation_state(db::Transaction& tx,
                                                                      std::string_view conversation_id) {
  // Neither part sets artifacts or live_run, so both stay empty in the result.
  ConversationView view;
  if (auto read = read_view_history(tx, conversation_id, view); !read) return std::unexpected(std::move(read.error()));
  if (auto read = read_view_pending(tx, conversation_id, view); !read) return std::unexpected(std::move(read.error()));
  return view;
}

std::expected<ConversationSnapshot, std::string> read_conversation_snapshot(db::Transaction& tx,
                                                                            std::string_view conversation_id,
                                                                            std::uint32_t last_messages,
                                                                            const SequenceOf& sequence_of) {
  ConversationSnapshot snapshot;
  auto summary = existing_summary(tx, conversation_id);
  if (!summary) return std::unexpected(std::move(summary.error()));
  snapshot.conversation = std::move(*summary);
  auto budget = context_budget_of(tx, conversation_id);
  if (!budget) return std::unexpected(std::move(budget.error()));
  snapshot.context_budget = std::move(*budget);
  auto latest = latest_execution_run(tx, conversation_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  snapshot.active_run = std::move(*latest);
  auto runs = list_conversation_runs(tx, conversation_id);
  if (!runs) return std::unexpected(std::move(runs.error()));
  snapshot.runs = std::move(*runs);
  auto steps = list_conversation_steps(tx, conversation_id);
  if (!steps) return std::unexpected(std::move(steps.error()));
  snapshot.steps = std::move(*steps);
  auto approval = load_pending_approval(tx, conversation_id);
  if (!approval) return std::unexpected(std::move(approval.error()));
  snapshot.pending_capability_approval = std::move(*approval);
  auto steers = list_queued_steers(tx, conversation_id);
  if (!steers) return std::unexpected(std::move(steers.error()));
  snapshot.pending_steers = std::move(*steers);
  // Unlike the view, the snapshot takes its page size from the caller and keeps the whole page, so
  // next_cursor reaches the front end.
  auto page = page_chat_messages(tx, conversation_id, std::nullopt, last_messages, kCompactionNotePrefix);
  if (!page) return std::unexpected(std::move(page.error()));
  snapshot.message_page = std::move(*page);
  // The test is needed because calling an empty std::function throws std::bad_function_call;
  // without a source the sequence is 0. It is read after the rows, while
  // load_conversation_snapshot still holds the stream lock.
  snapshot.sequence = sequence_of ? sequence_of(std::string(conversation_id)) : 0;
  return snapshot;
}

std::expected<MessagePage, std::string> read_messages_page(db::Transaction& tx, std::string_view conversation_id,
                                                           const std::optional<MessageCursor>& before,
                                                           std::uint32_t limit) {
  // The summary itself is thrown away. Without this check an unknown id would not get the
  // not-found error from here.
  if (auto summary = existing_summary(tx, conversation_id); !summary) return std::unexpected(std::move(summary.error()));
  return page_chat_messages(tx, conversation_id, before, limit, kCompactionNotePrefix);
}

}  // namespace morvane::chat
