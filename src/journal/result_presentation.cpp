/*
 * Takes finished tool calls whose results the model has not seen and turns them into journal
 * events it will see. The work has two halves: a read collects the waiting outcomes with a
 * fingerprint of the conversation and the session's next_seq, then preparation estimates each
 * outcome's tokens and has the oversized ones condensed. Publishing happens later in a transaction
 * of its own, which compares fingerprint and next_seq with the current values and refuses if
 * either moved. Each published result appends one event and sets presentation_seq on its call,
 * which takes the call out of the next pending read.
 */
#include "journal/result_presentation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "db/connection.hpp"
#include "db/schema/result_media.hpp"
#include "journal/codecs.hpp"
#include "journal/condensation_cut.hpp"
#include "journal/detail/result_shown.hpp"
#include "journal/detail/verified_events.hpp"
#include "journal/dispatch.hpp"
#include "journal/event_text.hpp"
#include "journal/operations.hpp"
#include "journal/read_reuse.hpp"
#include "journal/stored_checksum.hpp"
#include "model/codecs/native_media.hpp"
#include "settings/endpoint/model_endpoint_options.hpp"
#include "model/service/provider_request.hpp"
#include "utils/async/cancellation_token.hpp"
#include "utils/json/strict_equal.hpp"
#include "utils/json/text_reader.hpp"

namespace morvane::journal {
namespace {

using Done = std::expected<void, std::string>;

// Token limit handed to the export of earlier events, so that history cannot crowd out the result
// being condensed.
constexpr std::uint64_t recent_context_tokens = 6000;

// The text of a stored user message.
std::expected<std::string, std::string> decode_journal_json(std::string_view payload) {
  auto content = journal_decode_payload<model::Content>(payload);
  if (!content) return std::unexpected(std::move(content.error()));
  return model::model_tool_result_value(*content);
}

// Looks up the description recorded when the call started, under source id "start:" plus the call
// id. A call without a start event, or one whose description is absent or not a string, gives
// nullopt; a checksum mismatch or an undecodable payload is an error.
std::expected<std::optional<std::string>, std::string> start_description(db::Transaction& tx, std::string_view session,
                                                                         const std::string& call_id) {
  struct Start {
    std::int64_t seq;
    std::string payload;
    std::string hash;
  };
  auto start = tx.query_optional(
      "SELECT seq,payload,payload_hash FROM agent_events WHERE session_id=?1 AND source_id=?2 AND kind='tool_start'",
      [](const db::Statement& r) { return Start{r.column_int64(0), r.column_text(1), r.column_text(2)}; }, session,
      "start:" + call_id);
  if (!start) return std::unexpected(std::move(start.error()));
  if (!*start) return std::nullopt;
  // The stored hash is checked before decoding, so a damaged payload is reported as a checksum
  // mismatch and not as a JSON error.
  if (auto sound = journal_check_stored({session, "agent_events", (*start)->seq, "payload"}, (*start)->payload,
                                        (*start)->hash, tool_start_checksum_error);
      !sound) {
    return std::unexpected(std::move(sound.error()));
  }
  auto value = journal_decode_payload<nlohmann::json>((*start)->payload);
  if (!value) return std::unexpected(std::move(value.error()));
  // A payload that is not an object yields end() here, so the next line handles it together with a
  // missing key.
  const auto description = value->is_object() ? value->find("description") : value->end();
  if (description == value->end() || !description->is_string()) return std::nullopt;
  return description->get<std::string>();
}

}  // namespace

std::expected<PendingResults, std::string> journal_pending_results(db::Transaction& tx, std::string_view session,
                                                                   const std::optional<std::string>& conversation) {
  // Carries the raw payload and event kind beside the result until the payload is decoded below.
  struct Row {
    PendingToolResult result;
    std::string payload;
    std::string kind;
  };
  // The index is named: the planner would rather walk every call of the
  // session by agent_call_run.
  auto rows = tx.query_rows(
      "SELECT c.call_id,c.name,COALESCE(c.execution_arguments_json,c.arguments_json),c.result_seq,e.payload,"
      "COALESCE(c.execution_tool_id,c.name),e.kind FROM agent_calls c INDEXED BY agent_call_unpresented JOIN "
      "agent_events e ON e.session_id=c.session_id AND e.seq=c.result_seq WHERE c.session_id=?1 AND "
      "c.call_id=c.parent_id AND c.presentation_seq IS NULL ORDER BY e.seq",
      [](const db::Statement& r) {
        // Column numbers follow the SELECT list, so reordering one means reordering the other. The
        // query keeps calls that are their own parent and have no presentation_seq, in the order
        // their results were journaled, and prefers the execution arguments and tool id over the
        // ones first recorded.
        Row row;
        row.result.call_id = r.column_text(0);
        row.result.name = r.column_text(1);
        // Stays empty when both argument columns are null; the condensation text then says
        // "unknown".
        row.result.arguments = r.column_optional_text(2);
        row.result.result_seq = r.column_int64(3);
        row.payload = r.column_text(4);
        row.result.tool_id = r.column_text(5);
        row.kind = r.column_text(6);
        return row;
      },
      session);
  if (!rows) return std::unexpected(std::move(rows.error()));

  PendingResults pending;
  // Nothing to show: the epoch is neither read nor checked here.
  if (rows->empty()) return pending;
  for (Row& row : *rows) {
    auto outcome = journal_decode_payload<nlohmann::json>(row.payload);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // Events of another kind skip this step, and their decoded payload is used as it stands.
    if (row.kind == "tool_outcome") {
      if (auto done = journal_reused_result(tx, session, *outcome, false); !done) {
        return std::unexpected(std::move(done.error()));
      }
    }
    row.result.outcome = std::move(*outcome);
    auto description = start_description(tx, session, row.result.call_id);
    if (!description) return std::unexpected(std::move(description.error()));
    row.result.description = std::move(*description);
    pending.results.push_back(std::move(row.result));
  }

  // Without a stored user message current_request stays empty, which is not an error.
  auto request = journal_latest_user_event(tx, session);
  if (!request) return std::unexpected(std::move(request.error()));
  if (*request) {
    auto text = decode_journal_json((*request)->payload);
    if (!text) return std::unexpected(std::move(text.error()));
    pending.current_request = std::move(*text);
  }
  // Read in the same transaction as the results, so it marks the exact journal state they came
  // from. The publication compares against this number.
  auto next_seq = tx.query_one("SELECT next_seq FROM agent_sessions WHERE id=?1",
                               [](const db::Statement& r) { return r.column_int64(0); }, session);
  if (!next_seq) return std::unexpected(std::move(next_seq.error()));
  pending.next_seq = *next_seq;
  // A run without a conversation leaves the fingerprint empty, and publish accepts that only when
  // it is given no conversation either.
  if (conversation) {
    auto fingerprint = journal_conversation_fingerprint(tx, *conversation);
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
    pending.fingerprint = std::move(*fingerprint);
  }
  return pending;
}

namespace {

std::expected<PendingResults, std::string> read_pending(db::Transaction& tx, std::string_view session,
                                                        const std::optional<std::string>& conversation) {
  auto pending = journal_pending_results(tx, session, conversation);
  // Returns before the existence check, so a session with nothing waiting gives an empty answer
  // even if it does not exist.
  if (!pending || pending->results.empty()) return pending;
  auto exists = journal_session_exists(tx, session);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::unexpected(std::string(missing_session_error));
  return pending;
}

// The recent turns a condensation is told, from the rows the pending read saw
// (those before its next_seq): read only when some result is condensed, as
// rendering them costs more than most turns' whole presentation. Rows never
// change in place, and a session that moved on refuses the publication.
std::expected<std::string, std::string> read_recent_context(const db::DbHandle& handle, const std::string& session,
                                                             std::int64_t next_seq) {
  // The reference is weak, so the lambda holding it does not keep the database kernel alive. It
  // stays empty when the handle yields no kernel.
  std::weak_ptr<db::DatabaseKernel> database;
  if (auto kernel = db::kernel_handle(handle)) database = *kernel;
  return journal_operation(
      handle, op::results_pending, session,
      [session, database, next_seq](db::Transaction& tx) -> std::expected<std::string, std::string> {
        auto loaded = journal_load_session(tx, session);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        if (!*loaded) return std::unexpected(std::string(missing_session_error));
        // Reading starts from the session's retained_seq, not from the beginning of the journal.
        auto events = read_verified_events(tx, database, session, (*loaded)->retained_seq);
        if (!events) return std::unexpected(std::move(events.error()));
        std::span<const ReplayedEvent> seen = events->events;
        // Events appended after the pending read are cut off here. With next_seq 41 and events 38,
        // 39, 40, 41, end points at 41 and the first three are exported. If no event is that new,
        // end is the end of the span and all are kept.
        const auto end = std::ranges::find_if(seen, [&](const ReplayedEvent& e) { return e.seq >= next_seq; });
        return journal_export_results(seen.first(static_cast<std::size_t>(end - seen.begin())),
                                      recent_context_tokens);
      });
}

// Checks that nothing moved since the pending read, then writes the results in the order given.
// Both checks come before the first write, so they compare against the state without this
// publication's own events.
Done publish(db::Transaction& tx, std::string_view session, const std::vector<PreparedToolResult>& results,
             const std::optional<std::string>& conversation, const std::optional<std::string>& fingerprint,
             std::int64_t next_seq) {
  // Conversation and fingerprint must be both present or both absent. A conversation without a
  // fingerprint, or the reverse, is refused in the same way as a changed one.
  if (conversation) {
    auto now = journal_conversation_fingerprint(tx, *conversation);
    if (!now) return std::unexpected(std::move(now.error()));
    if (!fingerprint || *fingerprint != *now) return std::unexpected(std::string(steering_changed_error));
  } else if (fingerprint) {
    return std::unexpected(std::string(steering_changed_error));
  }
  auto current = tx.query_one("SELECT next_seq FROM agent_sessions WHERE id=?1",
                              [](const db::Statement& r) { return r.column_int64(0); }, session);
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current != next_seq) return std::unexpected(std::string(context_changed_error));
  // A failure stops here with earlier results already written in this transaction, so the caller
  // must not commit after an error.
  for (const PreparedToolResult& result : results) {
    if (auto done = journal_present_tool_outcome(tx, session, result.call_id, result.name, result.outcome,
                                                 result.result_seq, result.condensed);
        !done) {
      return done;
    }
  }
  return {};
}

// A text item that only repeats the structured content adds nothing for the model.
void drop_repeated_structured_text(nlohmann::json& outcome) {
  // Needs an "output" object holding both "structuredContent" and a "content" array; any other
  // shape is left untouched.
  auto output = outcome.find("output");
  if (output == outcome.end() || !output->is_object()) return;
  const auto structured = output->find("structuredContent");
  auto content = output->find("content");
  if (structured == output->end() || content == output->end() || !content->is_array()) return;
  auto& items = *content;
  for (auto item = items.begin(); item != items.end();) {
    const bool repeats = [&] {
      if (!item->is_object()) return false;
      const auto type = item->find("type");
      const auto text = item->find("text");
      if (type == item->end() || *type != "text" || text == item->end() || !text->is_string()) return false;
      // Parsed values are compared, not characters, so spacing does not matter: the text "{ \"n\":
      // 1 }" repeats the structured value {"n":1} and is dropped. Text that is not JSON fails to
      // parse and stays.
      auto parsed = json::parse_json_text(text->get_ref<const std::string&>());
      return parsed && json::json_equal_strict(*parsed, *structured);
    }();
    // erase already returns the following item, which is why the loop header does not advance the
    // iterator itself.
    item = repeats ? items.erase(item) : item + 1;
  }
}

}  // namespace

std::string condensation_relevance_head(std::string_view request, const std::optional<records::ActiveTask>& task) {
  return fmt::format(
      "Current user request (authoritative, verbatim):\n{}\n\nActiveTask (supporting state; may be stale):\n{}\n\n"
      "Recent context (historical text):\n",
      request, journal_encode_json(task));
}

bool journal_outcome_failed(const nlohmann::json& outcome) {
  if (!outcome.is_object()) return false;
  const auto ok = outcome.find("ok");
  if (ok != outcome.end() && ok->is_boolean() && !ok->get<bool>()) return true;
  // An "ok" of true does not settle the matter: {"ok":true,"output":{"isError":true}} still counts
  // as failed. The flags must be real booleans, so the string "false" is ignored.
  const auto output = outcome.find("output");
  if (output == outcome.end() || !output->is_object()) return false;
  const auto flag = output->find("isError");
  return flag != output->end() && flag->is_boolean() && flag->get<bool>();
}

namespace {

std::vector<model::ModelInputMedia> as_media(std::vector<std::string> urls) {
  std::vector<model::ModelInputMedia> media;
  media.reserve(urls.size());
  for (std::string& url : urls) media.push_back({std::move(url)});
  return media;
}

}  // namespace

// The threshold is a tenth of the usable window, capped at 20000, and the target is at most half
// of that. With 128000 usable tokens the threshold is 12800 and the target 4000, or output_tokens
// if that is smaller. With 300000 the cap applies and the threshold is 20000. Below 10 usable
// tokens both are 0, so a result estimated at even one token is condensed.
PresentationLimits presentation_limits(const model::ModelBudget& budget) {
  const std::uint64_t available = model::usable_context_tokens(budget);
  PresentationLimits limits;
  limits.threshold = std::min<std::uint64_t>(available / 10, 20000);
  limits.target = std::min<std::uint64_t>({limits.threshold / 2, budget.output_tokens, 4000});
  return limits;
}

// Packs everything into one JSON string so that a plain string comparison detects a change.
// Messages enter as a count, while queued steers enter with id, content and status, so editing a
// steer changes the fingerprint although the number of steers stays the same.
std::expected<std::string, std::string> journal_conversation_fingerprint(db::Transaction& tx,
                                                                         std::string_view conversation) {
  return tx.query_one(
      "SELECT json_array(updated_at,(SELECT count(*) FROM execution_messages WHERE conversation_id=?1),(SELECT "
      "COALESCE(json_group_array(json_array(id,content,status)),'[]') FROM pending_chat_steers WHERE "
      "conversation_id=?1)) FROM conversations WHERE id=?1",
      [](const db::Statement& r) { return r.column_text(0); }, conversation);
}

std::expected<PendingResults, std::string> journal_results_pending(const db::DbHandle& handle, std::string session,
                                                                   std::optional<std::string> conversation) {
  // The lambda needs its own copy because session is moved from in the same call, and the order in
  // which arguments are evaluated is not fixed.
  const std::string key = session;
  return journal_operation(handle, op::results_pending, std::move(session),
                           [key, conversation = std::move(conversation)](db::Transaction& tx) {
                             return read_pending(tx, key, conversation);
                           });
}

std::expected<void, std::string> journal_results_publish(const db::DbHandle& handle, std::string session,
                                                         std::vector<PreparedToolResult> results,
                                                         std::optional<std::string> conversation,
                                                         std::optional<std::string> fingerprint,
                                                         std::int64_t next_seq) {
  const std::string key = session;
  // publish takes its inputs by const reference, so running the closure does not use up the
  // results it owns.
  return journal_operation(handle, op::results_publish, std::move(session),
                           [key, results = std::move(results), conversation = std::move(conversation),
                            fingerprint = std::move(fingerprint), next_seq](db::Transaction& tx) {
                             return publish(tx, key, results, conversation, fingerprint, next_seq);
                           });
}

std::expected<void, std::string> journal_present_tool_outcome(db::Transaction& tx, std::string_view session,
                                                              std::string_view call_id, std::string_view name,
                                                              const nlohmann::json& outcome, std::int64_t result_seq,
                                                              std::optional<std::string> condensed) {
  model::ModelToolResult result;
  result.call_id = std::string(call_id);
  result.name = std::string(name);
  // Taken from the full outcome, so a condensed result still carries the failure flag even if its
  // text no longer mentions the error.
  result.is_error = journal_outcome_failed(outcome);
  // A condensed result is shown without media, since the condenser was given the media together
  // with the text.
  if (condensed) {
    result.output = std::move(*condensed);
  } else {
    // The repeated text is removed in place, so this works on a copy and leaves the caller's
    // outcome unchanged.
    nlohmann::json copy = outcome;
    drop_repeated_structured_text(copy);
    std::vector<std::string> media;
    result.output = db::schema::extract_result_media(copy, media);
    result.media = as_media(std::move(media));
  }
  auto shown = journal_outcome_shown(tx, session, call_id, result_seq);
  if (!shown) return std::unexpected(std::move(shown.error()));
  model::Content content;
  // These results go out as a user message whose text is the whole result in JSON, instead of as a
  // tool result. The media list is copied first because the result is still rendered from in the
  // same expression.
  if ((call_id.size() >= 12 && call_id.starts_with("planned-call")) || shown->as_text) {
    std::vector<model::ModelInputMedia> media = result.media;
    content = model::TextContent{model::ModelMessageRole::User, model::model_tool_result_to_json(result),
                                 std::move(media)};
  } else {
    content = model::ToolResultContent{std::move(result)};
  }
  // The source id comes from journal_outcome_shown, so a replacement gets an id different from
  // that of the result it replaces.
  auto seq = journal_append_event(tx, session, shown->source_id, "result", journal_encode_content(content));
  if (!seq) return std::unexpected(std::move(seq.error()));
  // Matching on result_seq protects a newer outcome: if the call moved from result 12 to 20, an
  // update for 12 touches no row and the call stays pending.
  return tx.run("UPDATE agent_calls SET presentation_seq=?3 WHERE session_id=?1 AND call_id=?2 AND result_seq=?4",
                session, call_id, *seq, result_seq);
}

std::expected<void, std::string> journal_publish_results(db::Transaction& tx, const ResultPublication& publication) {
  return publish(tx, publication.session, publication.results, publication.conversation, publication.fingerprint,
                 publication.next_seq);
}

// Preparation, which may wait on the condenser, runs before the publishing operation is opened.
// The state can therefore change in between, and the checks in publish catch that.
std::expected<void, std::string> journal_results_pending_and_publish(const JournalRun& run,
                                                                     std::span<const AdmissionEvent> admission_events) {
  auto prepared = journal_results_prepare(run, admission_events);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // No database or no waiting result counts as success, and nothing is written.
  if (!*prepared) return {};
  ResultPublication& p = **prepared;
  return journal_results_publish(*run.db, std::move(p.session), std::move(p.results), std::move(p.conversation),
                                 std::move(p.fingerprint), p.next_seq);
}

std::expected<std::optional<ResultPublication>, std::string> journal_results_prepare(
    const JournalRun& run, std::span<const AdmissionEvent> admission_events) {
  // A run without a database has no journal to read, so it reports nothing to publish rather than
  // an error.
  if (!run.db) return std::optional<ResultPublication>();
  auto pending = journal_results_pending(*run.db, journal_session_key(run), journal_session_id(run));
  if (!pending) return std::unexpected(std::move(pending.error()));
  return journal_results_prepare(run, admission_events, std::move(*pending));
}

std::expected<std::optional<ResultPublication>, std::string> journal_results_prepare(
    const JournalRun& run, std::span<const AdmissionEvent> admission_events, PendingResults pending) {
  using Prepared = std::optional<ResultPublication>;
  if (!run.db) return Prepared();
  const std::string key = journal_session_key(run);
  const std::optional<std::string> conversation = journal_session_id(run);
  // Comes before the settings check, so a run without settings fails only when some result
  // actually waits.
  if (pending.results.empty()) return Prepared();

  // The turn's own events are not in the journal yet, so the stored request may belong to an
  // earlier turn. Walking backwards picks the last "user" event, and the stored request remains
  // when there is none.
  std::string current_request = pending.current_request;
  for (auto event = admission_events.rbegin(); event != admission_events.rend(); ++event) {
    if (event->kind == "user") {
      current_request = model::model_tool_result_value(event->content);
      break;
    }
  }
  if (!run.settings) return std::unexpected(std::string(missing_settings_error));
  const settings::SettingsSnapshot settings = *run.settings;
  auto budget = model::resolve_endpoint_model_budget(settings);
  if (!budget) return std::unexpected(std::move(budget.error()));
  const PresentationLimits limits = presentation_limits(*budget);

  // Filled by the first result that needs condensing and reused for the later ones.
  std::optional<std::string> recent_context;
  std::vector<PreparedToolResult> prepared;
  for (PendingToolResult& result : pending.results) {
    std::vector<std::string> media;
    const nlohmann::json shown_result = db::schema::extract_result_media(result.outcome, media);
    const std::string text = journal_json_text(shown_result);
    // The estimate comes from a request holding just this result as one user message, so the text
    // and its media are counted as the configured endpoint would receive them. The media is copied
    // because the condenser may still need it.
    model::ModelTurnRequest probe;
    probe.messages.push_back(model::TextContent{model::ModelMessageRole::User, text, as_media(media)});
    auto estimate = model::prepare_provider_request(settings, probe, std::nullopt);
    if (!estimate) return std::unexpected(std::move(estimate.error()));
    std::optional<std::string> condensed;
    // The comparison is strict: with a threshold of 12800, a result of 12800 tokens is shown whole
    // and one of 12801 is condensed.
    if (estimate->estimate.tokens > limits.threshold) {
      // A capability search returns complete schemas, which a summary would spoil, so the model is
      // told to narrow the search instead.
      if (result.name == "internal.capabilities_search" || result.name == "internal_capabilities_search") {
        return std::unexpected(std::string(capability_search_too_large_error));
      }
      if (!run.condenser) return std::unexpected(std::string(condenser_unavailable_error));
      // The condensation call holds half the usable window for the result;
      // more is cut from its middle rather than failing the run.
      const std::uint64_t room = model::usable_context_tokens(*budget) / 2;
      // Scales the byte length by the share of tokens that fits. With room for 64000 tokens, a
      // text of 400000 bytes estimated at 160000 tokens is cut to 160000 bytes. The product is
      // formed in long double so that it cannot overflow an integer, and the divisor is above zero
      // because it exceeded the threshold.
      const std::string shown =
          estimate->estimate.tokens <= room
              ? text
              : cut_for_condensation(shown_result, static_cast<std::size_t>(
                                               static_cast<long double>(text.size()) * room / estimate->estimate.tokens));
      const std::string material =
          fmt::format("Tool: {}\nName: {}\nArguments: {}\nDescription: {}\nComplete result:\n{}", result.tool_id,
                      result.name, result.arguments.value_or("unknown"), result.description.value_or("unknown"), shown);
      if (!recent_context) {
        auto recent = read_recent_context(*run.db, key, pending.next_seq);
        if (!recent) return std::unexpected(std::move(recent.error()));
        recent_context = std::move(*recent);
      }
      const std::string relevance = condensation_relevance_head(current_request, run.active_task) + *recent_context;
      // Media is moved away here and must not be used later in this pass of the loop.
      auto compacted = run.condenser->compact_material(material, std::move(media), relevance, limits.target);
      if (!compacted) return std::unexpected(std::move(compacted.error()));
      condensed = std::move(*compacted);
    }
    // The full outcome travels along even when condensed text exists, because the error flag is
    // derived from it at presentation.
    prepared.push_back({result.call_id, result.name, std::move(result.outcome), result.result_seq, std::move(condensed)});
  }
  // A cancelled run gives an error and no publication. Nothing has been written by then, so the
  // results remain pending for a later read.
  if (run.cancellation && run.cancellation->is_cancelled()) {
    return std::unexpected(std::string(preparation_cancelled_error));
  }
  // The fingerprint and next_seq are passed on exactly as the pending read returned them; fresh
  // values here would hide changes made during condensation.
  return Prepared(ResultPublication{key, std::move(prepared), conversation, pending.fingerprint, pending.next_seq});
}

}  // namespace morvane::journal
