/*
 * Sends the usage of finished enterprise runs to the service and records the outcome for each run
 * sent. upload_usage_reports lists a batch, obtains a token, posts one body for the whole batch
 * and then marks its runs uploaded or failed together. The posting goes through
 * send_with_token_retry, which the manifest request shares and which replaces a refused token
 * once.
 */
#include <fmt/format.h>

#include "enterprise/connection_rows.hpp"
#include "enterprise/connection_tokens.hpp"
#include "enterprise/detail/service_record.hpp"
#include "enterprise/enterprise_service.hpp"
#include "enterprise/usage_rows.hpp"
#include "utils/json/raw_json.hpp"
#include "utils/time.hpp"

namespace morvane::enterprise {

// Calls send once or twice. first_attempt_failed is true in a single case, a first error that is
// no refusal; errors from deleting, refreshing or the second send come back with false, and
// callers use this to tell them apart.
ServiceExchange EnterpriseService::send_with_token_retry(
    const std::string& enterprise_id, const std::string& token, std::string_view also_refused_when,
    const std::function<std::expected<std::string, std::string>(const std::string& token)>& send) const {
  auto first = send(token);
  if (first) return {.answer = std::move(first), .first_attempt_failed = false};
  // The empty check matters: searching for an empty text succeeds at position 0, which would turn
  // any error into a refusal.
  const bool refused = is_artifact_token_failure(first.error()) ||
                       (!also_refused_when.empty() && first.error().find(also_refused_when) != std::string::npos);
  if (!refused) return {.answer = std::move(first), .first_attempt_failed = true};
  // Deleted before artifact_token is asked again, so that the refused token is no longer in the
  // store to be picked up.
  if (auto deleted = secrets::secret_delete(secrets, connection_token_key(enterprise_id, "access_token")); !deleted)
    return {.answer = std::unexpected(std::move(deleted.error())), .first_attempt_failed = false};
  auto fresh = artifact_token(enterprise_id);
  if (!fresh) return {.answer = std::unexpected(std::move(fresh.error())), .first_attempt_failed = false};
  return {.answer = send(*fresh), .first_attempt_failed = false};
}

std::expected<void, std::string> EnterpriseService::mark_usage_uploaded(
    const std::string& enterprise_id, const std::vector<ProcessRunUsageReport>& reports) const {
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  std::vector<std::string> ids;
  for (const auto& report : reports) ids.push_back(report.local_run_id);
  return mark_usage_uploaded_rows(db, ids, enterprise_id, *now);
}

std::expected<std::int64_t, std::string> EnterpriseService::upload_usage_reports(
    const std::string& enterprise_id) const {
  auto reports = list_pending_usage_reports(db, enterprise_id, kUsageBatchLimit);
  if (!reports) return std::unexpected(std::move(reports.error()));
  // Checked before a token is obtained, so an idle upload makes no request.
  if (reports->empty()) return 0;
  auto token = artifact_token(enterprise_id);
  if (!token) return std::unexpected(std::move(token.error()));

  const std::string body = usage_reports_body(*reports);
  auto sent = send_with_token_retry(enterprise_id, *token, {}, [&](const std::string& bearer) {
    return post_process_run_reports(body, bearer);
  });
  if (sent.answer) {
    // The service has accepted the batch by now. If marking fails, the caller sees an error and
    // the unmarked runs are due again, so the same run can be sent more than once.
    if (auto marked = mark_usage_uploaded(enterprise_id, *reports); !marked)
      return std::unexpected(std::move(marked.error()));
    return static_cast<std::int64_t>(reports->size());
  }
  // A second refusal, or a failed token refresh, records no attempt.
  if (!sent.first_attempt_failed) return std::unexpected(std::move(sent.answer.error()));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  std::vector<std::string> ids;
  for (const auto& report : *reports) ids.push_back(report.local_run_id);
  // The error is recorded for the whole batch, and the same text is then moved out to the caller,
  // hence the order of these two steps.
  if (auto marked = mark_usage_failed_rows(db, ids, enterprise_id, sent.answer.error(), *now); !marked)
    return std::unexpected(std::move(marked.error()));
  return std::unexpected(std::move(sent.answer.error()));
}

// Parses the answer just to check it and returns the text unchanged. A parse error passes through
// send_with_token_retry like a failed request, so it can mark the batch as failed.
std::expected<std::string, std::string> EnterpriseService::post_process_run_reports(const std::string& body,
                                                                                    const std::string& token) const {
  auto text = post_service_json(client, "/v2/desktop/enterprise/process-runs", token, body);
  if (!text) return text;
  // Any JSON value is an answer; an empty or broken body is not.
  if (auto value = json::from_json_text<json::RawJson>(*text); !value)
    return std::unexpected(fmt::format(fmt::runtime(kCouldNotParse), value.error()));
  return text;
}

// A missing connection row or enterprise id gives 0, the same result as having nothing due.
std::expected<std::int64_t, std::string> EnterpriseService::upload_usage_if_connected() const {
  auto connection = load_connection_row(db);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (!*connection || !(*connection)->enterprise_id) return 0;
  return upload_usage_reports(*(*connection)->enterprise_id);
}

}  // namespace morvane::enterprise
