/*
 * Turns rows of the delegation tables into records and runs the plan, task and event reads inside
 * a transaction the caller holds. Row readers take columns strictly by position, so the order of
 * their assignments has to match the column list of the select constant in the header that they
 * are used with. Tasks and events each come in two forms built by one shared template: with JSON
 * columns parsed into values, or kept as JSON text for callers that only pass them on. The text
 * form applies the same fallbacks as the parsed form, so broken JSON looks alike in both.
 */
#include "delegation/delegation_rows.hpp"

#include <utility>

#include "db/connection.hpp"
#include "db/typed_columns.hpp"
#include "delegation/stored_reads.hpp"
#include "utils/json/canonical.hpp"
#include "utils/json/codec.hpp"
#include "utils/json/text_reader.hpp"
#include "utils/text.hpp"

namespace morvane::delegation {
namespace {

// Reads a row's columns in order.
class Columns {
 public:
  explicit Columns(const db::Statement& row) : columns_(row) {}

  // The getters return plain values, not `expected`, so a caller cannot notice a badly typed
  // column at the point where it is read.
  std::string text() { return columns_.text(next_++); }
  std::optional<std::string> optional_text() { return columns_.optional_text(next_++); }
  std::int64_t integer() { return columns_.int64(next_++); }
  std::optional<std::int64_t> optional_integer() { return columns_.optional_int64(next_++); }
  // Text that does not parse becomes a JSON null here and leaves the row readable; only the
  // column's own type can fail the row.
  nlohmann::json json_value() { return parse_json_column(text()); }

  // Has to be the last call on a row: this is where a column problem from the earlier reads turns
  // into the row's error instead of a record.
  template <class T>
  std::expected<T, std::string> finish(T record) {
    return columns_.finish(std::move(record));
  }

 private:
  db::RowColumns columns_;
  // Zero-based index of the next column. An optional read that finds nothing still advances it, so
  // later fields keep their positions.
  int next_ = 0;
};

}  // namespace

std::expected<std::string, std::string> json_value_to_text(const nlohmann::json& value) {
  return json::to_json_string(value);
}

std::expected<std::string, std::string> value_list_to_json(const std::vector<nlohmann::json>& values) {
  return json::to_json_string(values);
}

std::expected<std::string, std::string> string_list_to_json(const std::vector<std::string>& values) {
  return json::to_json_string(values);
}

std::optional<std::string> trimmed_json_text(const nlohmann::json* value) {
  // The type test has to come before `get_ref`, which throws when the value is not a string.
  if (!value || !value->is_string()) return std::nullopt;
  // A view into the caller's JSON string, hence the copy on return. "  a b " gives "a b": white
  // space inside the text stays.
  const std::string_view trimmed = trim_unicode_whitespace(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

nlohmann::json parse_json_column(std::string text) {
  auto parsed = json::parse_json_text(text);
  // A failed parse and a stored `null` give the same result, so callers cannot tell them apart.
  return parsed ? std::move(*parsed) : nlohmann::json();
}

std::vector<std::string> parse_string_list_column(std::string text) {
  auto parsed = parse_json_column(std::move(text));
  // Also covers text that did not parse, since that arrives here as null.
  if (!parsed.is_array()) return {};
  std::vector<std::string> out;
  out.reserve(parsed.size());
  for (auto& item : parsed) {
    // One non-string item discards the whole list: ["a",1] gives an empty list, not {"a"}.
    if (!item.is_string()) return {};
    out.push_back(std::move(item.get_ref<std::string&>()));
  }
  return out;
}

std::vector<nlohmann::json> parse_value_list_column(std::string text) {
  auto parsed = parse_json_column(std::move(text));
  if (!parsed.is_array()) return {};
  // Items may be of mixed types and are kept as they are. They are moved out of the local array,
  // which is dropped right after.
  return std::vector<nlohmann::json>(std::make_move_iterator(parsed.begin()), std::make_move_iterator(parsed.end()));
}

// Follows the eleven columns of `kPlanSelect`. A column added there needs a read at the same place
// here, or the fields after it shift by one.
std::expected<DelegationPlan, std::string> delegation_plan_from_row(const db::Statement& row) {
  Columns c(row);
  DelegationPlan plan;
  plan.id = c.text();
  plan.root_run_id = c.text();
  plan.conversation_id = c.optional_text();
  plan.process_run_id = c.optional_text();
  plan.objective = c.text();
  plan.status = c.text();
  plan.max_active_tasks = c.integer();
  plan.max_depth = c.integer();
  plan.max_direct_children = c.integer();
  plan.created_at = c.text();
  plan.updated_at = c.text();
  return c.finish(std::move(plan));
}

namespace {

// How a task's JSON columns are read: into values, or kept as stored text.
struct ValueColumnReads {
  static std::vector<std::string> string_list(std::string text) { return parse_string_list_column(std::move(text)); }
  static std::vector<nlohmann::json> value_list(std::string text) { return parse_value_list_column(std::move(text)); }
  // Keeps two cases apart: a NULL column gives no value, while the stored text "null" gives a
  // value that holds JSON null.
  static std::optional<nlohmann::json> optional_value(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    return parse_json_column(std::move(*text));
  }
};

// Offers the same three functions as `ValueColumnReads`, so `task_from_row` can use either. Here a
// NULL column and a stored "null" both end up as the text "null".
struct StoredColumnReads {
  static json::RawJson string_list(std::string text) { return stored_string_list_column(std::move(text)); }
  static json::RawJson value_list(std::string text) { return stored_value_list_column(std::move(text)); }
  static json::RawJson optional_value(std::optional<std::string> text) {
    return stored_optional_json_column(std::move(text));
  }
};

// `Kind` sets the types of the record's JSON fields and `Reads` produces them, so the two must be
// chosen as a matching pair. The 32 reads follow `kTaskSelect`, one per statement, which fixes
// their order.
template <class Kind, class Reads>
std::expected<BasicDelegationTask<Kind>, std::string> task_from_row(const db::Statement& row) {
  Columns c(row);
  BasicDelegationTask<Kind> task;
  task.id = c.text();
  task.plan_id = c.text();
  task.parent_task_id = c.optional_text();
  task.depth = c.integer();
  task.objective = c.text();
  task.assigned_capability_id = c.text();
  task.delegation_mode = c.text();
  task.context_policy = c.text();
  task.context_turns = c.optional_integer();
  // These four lists are neighbouring text columns of the same shape. Swapping two of them would
  // compile and pass the column type checks, yet mix up allowed with forbidden ids, for example.
  task.allowed_capability_ids = Reads::string_list(c.text());
  task.forbidden_capability_ids = Reads::string_list(c.text());
  task.preloaded_capability_ids = Reads::string_list(c.text());
  task.input_artifact_ids = Reads::string_list(c.text());
  task.output_schema = Reads::optional_value(c.optional_text());
  task.completion_criteria = Reads::value_list(c.text());
  task.approval_level = c.text();
  task.status = c.text();
  task.attempt_count = c.integer();
  task.max_attempts = c.integer();
  task.timeout_seconds = c.integer();
  task.max_model_turns = c.integer();
  task.max_tool_calls = c.integer();
  task.max_tokens = c.integer();
  task.max_cost_micros = c.optional_integer();
  task.remote_task_id = c.optional_text();
  task.remote_context_id = c.optional_text();
  task.result = Reads::optional_value(c.optional_text());
  task.error_message = c.optional_text();
  task.started_at = c.optional_text();
  task.finished_at = c.optional_text();
  task.created_at = c.text();
  task.updated_at = c.text();
  return c.finish(std::move(task));
}

}  // namespace

std::expected<DelegationTask, std::string> delegation_task_from_row(const db::Statement& row) {
  return task_from_row<TaskValueColumns, ValueColumnReads>(row);
}

std::expected<StoredDelegationTask, std::string> stored_task_from_row(const db::Statement& row) {
  return task_from_row<TaskStoredColumns, StoredColumnReads>(row);
}

namespace {

// `read_payload` turns the payload column's text into a `Payload`; it is the one step in which the
// two event forms differ.
template <class Payload, class ReadPayload>
std::expected<BasicDelegationEvent<Payload>, std::string> event_from_row(const db::Statement& row,
                                                                         ReadPayload read_payload) {
  Columns c(row);
  BasicDelegationEvent<Payload> event;
  event.sequence = c.integer();
  event.id = c.text();
  event.plan_id = c.text();
  event.task_id = c.optional_text();
  event.event_type = c.text();
  event.payload = read_payload(c.text());
  event.created_at = c.text();
  return c.finish(std::move(event));
}

// Shared by both page queries so they select the same rows. The lower bound is exclusive: passing
// the last sequence of one page, say 40, starts the next page at the first event above 40. The
// text is built once, on first use.
const std::string& event_page_select() {
  static const std::string select =
      std::string(kEventSelect) + " WHERE plan_id=?1 AND sequence>?2 ORDER BY sequence LIMIT ?3";
  return select;
}

}  // namespace

std::expected<DelegationEvent, std::string> delegation_event_from_row(const db::Statement& row) {
  return event_from_row<nlohmann::json>(row, parse_json_column);
}

json::RawJson stored_json_column(std::string text) {
  // Canonical text is handed on unchanged, which spares building a JSON tree and writing it out
  // again.
  if (json::is_canonical_json_text(text)) return json::RawJson{std::move(text)};
  // Other text is parsed and rewritten in the writer's form; if it does not parse, the result is
  // "null", matching `parse_json_column`.
  return json::RawJson{json::to_json_text(parse_json_column(std::move(text)))};
}

json::RawJson stored_optional_json_column(std::optional<std::string> text) {
  // An absent column still has to yield a complete JSON value, because the raw text has no
  // separate state for "none".
  if (!text) return json::RawJson{"null"};
  return stored_json_column(std::move(*text));
}

json::RawJson stored_string_list_column(std::string text) {
  // Lists are mostly empty; others must be looked into for a non-string.
  if (text == "[]") return json::RawJson{std::move(text)};
  // Going through the parsed list applies its rule here too: ["a",1] comes out as [].
  return json::RawJson{json::to_json_text(parse_string_list_column(std::move(text)))};
}

json::RawJson stored_value_list_column(std::string text) {
  // Being canonical is not enough, since an object can be canonical as well. The leading bracket
  // shows it is an array; {"a":1} takes the path below and becomes [].
  if (text.starts_with('[') && json::is_canonical_json_text(text)) return json::RawJson{std::move(text)};
  return json::RawJson{json::to_json_text(parse_value_list_column(std::move(text)))};
}

std::expected<StoredDelegationEvent, std::string> stored_event_from_row(const db::Statement& row) {
  return event_from_row<json::RawJson>(row, stored_json_column);
}

std::expected<DelegationArtifact, std::string> delegation_artifact_from_row(const db::Statement& row) {
  Columns c(row);
  DelegationArtifact artifact;
  artifact.id = c.text();
  artifact.plan_id = c.text();
  artifact.task_id = c.optional_text();
  artifact.logical_name = c.text();
  artifact.version = c.integer();
  artifact.media_type = c.text();
  // Content and provenance are adjacent JSON columns, so their order must stay that of
  // `kArtifactSelect`.
  artifact.content = c.json_value();
  artifact.provenance = c.json_value();
  artifact.created_at = c.text();
  return c.finish(std::move(artifact));
}

// A message belongs to a task, so `task_id` is required, while the sender may be missing. The
// order is that of `kMessageSelect`.
std::expected<DelegationMessage, std::string> delegation_message_from_row(const db::Statement& row) {
  Columns c(row);
  DelegationMessage message;
  message.id = c.text();
  message.plan_id = c.text();
  message.task_id = c.text();
  message.sender_task_id = c.optional_text();
  message.kind = c.text();
  message.content = c.json_value();
  message.created_at = c.text();
  return c.finish(std::move(message));
}

// The outer `expected` carries a failed query or an unreadable row; an empty inner optional means
// that no plan has this id.
std::expected<std::optional<DelegationPlan>, std::string> query_plan(db::Transaction& tx, const std::string& plan_id) {
  static const std::string select = std::string(kPlanSelect) + " WHERE id=?1";
  return tx.query_optional(select, delegation_plan_from_row, plan_id);
}

std::expected<std::optional<DelegationTask>, std::string> query_task(db::Transaction& tx, const std::string& task_id) {
  static const std::string select = std::string(kTaskSelect) + " WHERE id=?1";
  return tx.query_optional(select, delegation_task_from_row, task_id);
}

namespace {

// Ordering by id after `created_at` gives tasks with equal times a fixed order, so repeated reads
// list them alike. Both task list queries use this text.
const std::string& plan_tasks_select() {
  static const std::string select = std::string(kTaskSelect) + " WHERE plan_id=?1 ORDER BY created_at,id";
  return select;
}

}  // namespace

std::expected<std::vector<DelegationTask>, std::string> query_plan_tasks(db::Transaction& tx,
                                                                         const std::string& plan_id) {
  return tx.query_rows(plan_tasks_select(), delegation_task_from_row, plan_id);
}

std::expected<std::vector<StoredDelegationTask>, std::string> query_stored_plan_tasks(db::Transaction& tx,
                                                                                      const std::string& plan_id) {
  return tx.query_rows(plan_tasks_select(), stored_task_from_row, plan_id);
}

std::expected<std::int64_t, std::string> query_latest_event_sequence(db::Transaction& tx, const std::string& plan_id) {
  // MAX over no rows is NULL, which COALESCE turns into 0. An aggregate without GROUP BY returns
  // exactly one row, so `query_one` fits even a plan without events.
  return tx.query_one("SELECT COALESCE(MAX(sequence),0) FROM delegation_events WHERE plan_id=?1",
                      [](const db::Statement& row) { return db::int64_column(row, 0); }, plan_id);
}

std::expected<std::vector<DelegationEvent>, std::string> query_event_page(db::Transaction& tx,
                                                                          const std::string& plan_id,
                                                                          std::int64_t after_sequence,
                                                                          std::int64_t limit) {
  return tx.query_rows(event_page_select(), delegation_event_from_row, plan_id, after_sequence, limit);
}

// Same rows and order as `query_event_page`, but each payload stays JSON text.
std::expected<std::vector<StoredDelegationEvent>, std::string> query_stored_event_page(db::Transaction& tx,
                                                                                       const std::string& plan_id,
                                                                                       std::int64_t after_sequence,
                                                                                       std::int64_t limit) {
  return tx.query_rows(event_page_select(), stored_event_from_row, plan_id, after_sequence, limit);
}

}  // namespace morvane::delegation
