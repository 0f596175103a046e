/*
 * Reads the finished runs whose usage is still to be reported, records how an attempt to report
 * them ended, and writes the reports as JSON. Listing takes two steps inside one read transaction:
 * the due runs first, then the node runs with their summed usage for each of them. The two marking
 * functions upsert one state row per run, and that row decides whether the next listing returns
 * the run again: 'uploaded' takes it out, while 'failed' or no row at all leaves it due.
 */
#include "enterprise/usage_rows.hpp"

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "enterprise/detail/service_record.hpp"

namespace morvane::enterprise {

namespace {

// The enterprise condition sits in the join, so a row of another enterprise
// counts as 'pending' here.
constexpr const char* kPendingRuns =
    "SELECT r.id, r.process_id, p.managed_resource_id, p.title, r.process_version, r.status, r.started_at, "
    "r.updated_at, r.finished_at FROM process_runs r JOIN processes p ON p.id = r.process_id "
    "LEFT JOIN enterprise_process_run_report_state report ON report.process_run_id = r.id "
    "AND report.enterprise_id = ?1 "
    "WHERE p.managed_by IN ('enterprise', 'enterprise_publisher') AND p.managed_resource_id IS NOT NULL "
    "AND EXISTS (SELECT 1 FROM enterprise_artifacts a WHERE a.artifact_id = p.managed_resource_id "
    "AND a.enterprise_id = ?1) "
    "AND r.status IN ('completed', 'failed', 'cancelled', 'interrupted') "
    "AND COALESCE(report.status, 'pending') <> 'uploaded' "
    "ORDER BY r.updated_at DESC LIMIT ?2";

// The left join keeps a node run that has no usage events, and COALESCE then turns its NULL
// aggregates into '' and 0. Two events with 120 and 80 output tokens give one row with 200. MAX
// works on each column by itself: events (a, z) and (b, y) for provider and model yield b and z, a
// pair that no single event had. Invalidated node runs are left out.
constexpr const char* kNodeRunUsage =
    "SELECT n.id, n.node_id, n.node_label, n.attempt, n.status, COALESCE(MAX(u.managed_model_resource_id), ''), "
    "COALESCE(MAX(u.provider), ''), COALESCE(MAX(u.model), ''), n.started_at, n.finished_at, "
    "COALESCE(SUM(u.output_tokens), 0), COALESCE(SUM(u.reasoning_tokens), 0), "
    "COALESCE(SUM(u.cache_write_tokens), 0), COALESCE(SUM(u.cache_read_tokens), 0), "
    "COALESCE(SUM(u.non_cache_input_tokens), 0) FROM process_node_runs n "
    "LEFT JOIN process_model_usage_events u ON u.process_node_run_id = n.id "
    "WHERE n.run_id = ?1 AND n.invalidated_at IS NULL "
    "GROUP BY n.id, n.node_id, n.node_label, n.attempt, n.status, n.started_at, n.finished_at "
    "ORDER BY n.started_at ASC";

std::expected<std::vector<NodeRunUsageReport>, std::string> query_node_run_usage(db::Transaction& tx,
                                                                                 const std::string& run_id) {
  return tx.query_rows(
      kNodeRunUsage,
      [](const db::Statement& row) {
        // The column numbers follow the SELECT list, not the struct: the times are columns 8 and
        // 9, between the model name and the token sums at 10 to 14. A change to the SELECT list
        // has to be carried over here.
        return NodeRunUsageReport{
            .local_node_run_id = row.column_text(0),
            .local_node_id = row.column_text(1),
            .node_label = row.column_text(2),
            .attempt = row.column_int64(3),
            .status = row.column_text(4),
            .model_endpoint_resource_id = row.column_text(5),
            .model_provider = row.column_text(6),
            .model_name = row.column_text(7),
            .output_tokens = row.column_int64(10),
            .reasoning_tokens = row.column_int64(11),
            .cache_write_tokens = row.column_int64(12),
            .cache_read_tokens = row.column_int64(13),
            .non_cache_input_tokens = row.column_int64(14),
            .started_at = row.column_text(8),
            .finished_at = row.column_optional_text(9),
        };
      },
      run_id);
}

}  // namespace

// A run is due when it has ended, its process is managed and named by an artifact of this
// enterprise, and its state row for this enterprise is absent or not 'uploaded'. A failed run is
// therefore listed again, with no bound on its attempts. Because the newest come first, the limit
// holds back the runs that were updated longest ago.
std::expected<std::vector<ProcessRunUsageReport>, std::string> list_pending_usage_reports(
    const db::DbHandle& db, const std::string& enterprise_id, std::int64_t limit) {
  return db::db_read(db, kOpUsageListPending, enterprise_id,
                     [&](db::Transaction& tx) -> std::expected<std::vector<ProcessRunUsageReport>, std::string> {
                       auto runs = tx.query_rows(
                           kPendingRuns,
                           [](const db::Statement& row) {
                             return ProcessRunUsageReport{
                                 .local_run_id = row.column_text(0),
                                 .local_process_id = row.column_text(1),
                                 .process_resource_id = row.column_text(2),
                                 .process_title = row.column_text(3),
                                 .process_version = row.column_text(4),
                                 .status = row.column_text(5),
                                 .started_at = row.column_text(6),
                                 .updated_at = row.column_text(7),
                                 .finished_at = row.column_optional_text(8),
                                 .nodes = {},
                             };
                           },
                           enterprise_id, limit);
                       if (!runs) return std::unexpected(std::move(runs.error()));
                       // One more query per run, so a full batch of 50 takes 51. They share the
                       // transaction of the first query, and one that fails discards the whole
                       // list, so no run is reported with its nodes missing by error.
                       for (auto& run : *runs) {
                         auto nodes = query_node_run_usage(tx, run.local_run_id);
                         if (!nodes) return std::unexpected(std::move(nodes.error()));
                         run.nodes = std::move(*nodes);
                       }
                       return std::move(*runs);
                     });
}

// An empty id list succeeds without writing a row. The first statement that fails ends the loop,
// and its error is what the caller gets.
std::expected<void, std::string> mark_usage_uploaded_rows(const db::DbHandle& db,
                                                          const std::vector<std::string>& run_ids,
                                                          const std::string& enterprise_id, const std::string& now) {
  return db::db_write(db, kOpUsageMarkUploaded, enterprise_id, [&](db::Transaction& tx) -> std::expected<void, std::string> {
    for (const auto& run_id : run_ids) {
      // The first attempt inserts attempts as 1 and a later one adds 1 to the stored number, so a
      // run that failed twice and then went through ends at 3 with last_error cleared. The
      // conflict is on process_run_id alone: a run has one state row, and marking it for another
      // enterprise takes that row over. ?3 is the same time for all three time columns.
      if (auto done = tx.run(
              "INSERT INTO enterprise_process_run_report_state (process_run_id, enterprise_id, status, attempts, "
              "last_error, last_attempt_at, uploaded_at, updated_at) VALUES (?1, ?2, 'uploaded', 1, NULL, ?3, ?3, ?3) "
              "ON CONFLICT(process_run_id) DO UPDATE SET enterprise_id = excluded.enterprise_id, status = 'uploaded', "
              "attempts = enterprise_process_run_report_state.attempts + 1, last_error = NULL, "
              "last_attempt_at = excluded.last_attempt_at, uploaded_at = excluded.uploaded_at, "
              "updated_at = excluded.updated_at",
              run_id, enterprise_id, now);
          !done)
        return done;
    }
    return {};
  });
}

std::expected<void, std::string> mark_usage_failed_rows(const db::DbHandle& db,
                                                        const std::vector<std::string>& run_ids,
                                                        const std::string& enterprise_id, const std::string& error,
                                                        const std::string& now) {
  return db::db_write(db, kOpUsageMarkFailed, enterprise_id, [&](db::Transaction& tx) -> std::expected<void, std::string> {
    for (const auto& run_id : run_ids) {
      // Differs from the uploaded case in keeping the error text and in leaving uploaded_at out of
      // the update, so an existing row keeps the value it had while a new one starts with NULL.
      // Here ?3 is the error and ?4 the time. The status 'failed' keeps the run in the next
      // listing.
      if (auto done = tx.run(
              "INSERT INTO enterprise_process_run_report_state (process_run_id, enterprise_id, status, attempts, "
              "last_error, last_attempt_at, uploaded_at, updated_at) VALUES (?1, ?2, 'failed', 1, ?3, ?4, NULL, ?4) "
              "ON CONFLICT(process_run_id) DO UPDATE SET enterprise_id = excluded.enterprise_id, status = 'failed', "
              "attempts = enterprise_process_run_report_state.attempts + 1, last_error = excluded.last_error, "
              "last_attempt_at = excluded.last_attempt_at, updated_at = excluded.updated_at",
              run_id, enterprise_id, error, now);
          !done)
        return done;
    }
    return {};
  });
}

std::string usage_reports_body(const std::vector<ProcessRunUsageReport>& reports) {
  // Gives an absent time an explicit null, so that the member is present in the body either way.
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  // Started as an array, here and for the nodes below, so that an empty list is written as [] and
  // not as null. ordered_json keeps the members in the order they are listed.
  nlohmann::ordered_json runs = nlohmann::ordered_json::array();
  for (const auto& report : reports) {
    nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
    for (const auto& node : report.nodes) {
      nodes.push_back({{"local_node_run_id", node.local_node_run_id},
                       {"local_node_id", node.local_node_id},
                       {"node_label", node.node_label},
                       {"attempt", node.attempt},
                       {"status", node.status},
                       {"model_endpoint_resource_id", node.model_endpoint_resource_id},
                       {"model_provider", node.model_provider},
                       {"model_name", node.model_name},
                       {"output_tokens", node.output_tokens},
                       {"reasoning_tokens", node.reasoning_tokens},
                       {"cache_write_tokens", node.cache_write_tokens},
                       {"cache_read_tokens", node.cache_read_tokens},
                       {"non_cache_input_tokens", node.non_cache_input_tokens},
                       {"started_at", node.started_at},
                       {"finished_at", optional_text(node.finished_at)}});
    }
    runs.push_back({{"local_run_id", report.local_run_id},
                    {"local_process_id", report.local_process_id},
                    {"process_resource_id", report.process_resource_id},
                    {"process_title", report.process_title},
                    {"process_version", report.process_version},
                    {"status", report.status},
                    {"started_at", report.started_at},
                    {"updated_at", report.updated_at},
                    {"finished_at", optional_text(report.finished_at)},
                    {"nodes", std::move(nodes)}});
  }
  // The double braces make an object with the one member runs; with a single pair the same two
  // values would become an array.
  return detail::compact_body(nlohmann::ordered_json{{"runs", std::move(runs)}});
}

}  // namespace morvane::enterprise
