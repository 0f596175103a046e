#include "delegation/delegation_rows.hpp"

#include <utility>

#include "db/connection.hpp"
#include "db/typed_columns.hpp"
#include "utils/json/text_reader.hpp"

namespace morvane::delegation {
namespace {

// Reads a row's columns in order.
class Columns {
 public:
  explicit Columns(const db::Statement& row) : columns_(row) {}

  std::string text() { return columns_.text(next_++); }
  std::optional<std::string> optional_text() { return columns_.optional_text(next_++); }
  std::int64_t integer() { return columns_.int64(next_++); }
  std::optional<std::int64_t> optional_integer() { return columns_.optional_int64(next_++); }
  std::vector<std::string> string_list() { return parse_string_list_column(text()); }
  std::vector<nlohmann::json> value_list() { return parse_value_list_column(text()); }
  std::optional<nlohmann::json> optional_json() {
    auto stored = optional_text();
    if (!stored) return std::nullopt;
    return parse_json_column(std::move(*stored));
  }

  template <class T>
  std::expected<T, std::string> finish(T record) {
    return columns_.finish(std::move(record));
  }

 private:
  db::RowColumns columns_;
  int next_ = 0;
};

}  // namespace

nlohmann::json parse_json_column(std::string text) {
  auto parsed = json::parse_json_text(text);
  return parsed ? std::move(*parsed) : nlohmann::json();
}

std::vector<std::string> parse_string_list_column(std::string text) {
  auto parsed = parse_json_column(std::move(text));
  if (!parsed.is_array()) return {};
  std::vector<std::string> out;
  out.reserve(parsed.size());
  for (auto& item : parsed) {
    if (!item.is_string()) return {};
    out.push_back(std::move(item.get_ref<std::string&>()));
  }
  return out;
}

std::vector<nlohmann::json> parse_value_list_column(std::string text) {
  auto parsed = parse_json_column(std::move(text));
  if (!parsed.is_array()) return {};
  return std::vector<nlohmann::json>(std::make_move_iterator(parsed.begin()), std::make_move_iterator(parsed.end()));
}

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

std::expected<DelegationTask, std::string> delegation_task_from_row(const db::Statement& row) {
  Columns c(row);
  DelegationTask task;
  task.id = c.text();
  task.plan_id = c.text();
  task.parent_task_id = c.optional_text();
  task.depth = c.integer();
  task.objective = c.text();
  task.assigned_capability_id = c.text();
  task.delegation_mode = c.text();
  task.context_policy = c.text();
  task.context_turns = c.optional_integer();
  task.allowed_capability_ids = c.string_list();
  task.forbidden_capability_ids = c.string_list();
  task.preloaded_capability_ids = c.string_list();
  task.input_artifact_ids = c.string_list();
  task.output_schema = c.optional_json();
  task.completion_criteria = c.value_list();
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
  task.result = c.optional_json();
  task.error_message = c.optional_text();
  task.started_at = c.optional_text();
  task.finished_at = c.optional_text();
  task.created_at = c.text();
  task.updated_at = c.text();
  return c.finish(std::move(task));
}

std::expected<std::optional<DelegationPlan>, std::string> query_plan(db::Transaction& tx, const std::string& plan_id) {
  return tx.query_optional(std::string(kPlanSelect) + " WHERE id=?1", delegation_plan_from_row, plan_id);
}

std::expected<std::optional<DelegationTask>, std::string> query_task(db::Transaction& tx, const std::string& task_id) {
  return tx.query_optional(std::string(kTaskSelect) + " WHERE id=?1", delegation_task_from_row, task_id);
}

std::expected<std::vector<DelegationTask>, std::string> query_plan_tasks(db::Transaction& tx,
                                                                         const std::string& plan_id) {
  return tx.query_rows(std::string(kTaskSelect) + " WHERE plan_id=?1 ORDER BY created_at,id", delegation_task_from_row,
                       plan_id);
}

std::expected<std::int64_t, std::string> query_latest_event_sequence(db::Transaction& tx, const std::string& plan_id) {
  return tx.query_one("SELECT COALESCE(MAX(sequence),0) FROM delegation_events WHERE plan_id=?1",
                      [](const db::Statement& row) { return db::int64_column(row, 0); }, plan_id);
}

}  // namespace morvane::delegation
