/*
 * Drives a quality run against the enterprise service: prepare it, submit its steps, then complete
 * or interrupt it. The four methods share one course: find the enterprise id, get a token for it,
 * build path and body, post through send_with_token_retry and parse the answer. They keep no run
 * state between calls, so the caller must hold on to the run and step ids. Errors come back as
 * text in the expected value, from whichever stage failed first.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "enterprise/detail/service_record.hpp"
#include "enterprise/enterprise_service.hpp"
#include "enterprise/enterprise_texts.hpp"
#include "enterprise/quality_records.hpp"
#include "utils/json/codec.hpp"
#include "utils/json/text_reader.hpp"
#include "utils/percent_encode.hpp"

namespace morvane::enterprise {
namespace {

constexpr const char* kPreparePath = "/v2/desktop/quality/runs/prepare";
// Takes two ids, so submit_quality_step fills it directly; run_path has only one to give.
constexpr const char* kStepPath = "/v2/desktop/quality/runs/{}/steps/{}";
constexpr const char* kCompletePath = "/v2/desktop/quality/runs/{}/complete";
constexpr const char* kInterruptPath = "/v2/desktop/quality/runs/{}/interrupt";

// The ids come from the service but fill one path segment each: a "/" or
// "?" in them must not reach another endpoint.
std::string run_path(const char* format, const std::string& run_id) {
  // The format arrives as a runtime pointer, which fmt accepts only through fmt::runtime. An id
  // such as a/b turns into a%2Fb and stays within its segment.
  return fmt::format(fmt::runtime(format), percent_encode_unreserved(run_id));
}

}  // namespace

// Starts from publisher_enterprise_id, as publishing a skill does, whereas the later calls of a
// run ask only for an active connection.
std::expected<DesktopQualityRunPrepareResult, std::string> EnterpriseService::prepare_quality_run(
    const DesktopQualityRunPrepareInput& input) const {
  auto enterprise_id = publisher_enterprise_id();
  if (!enterprise_id) return std::unexpected(std::move(enterprise_id.error()));
  auto token = artifact_token(*enterprise_id);
  if (!token) return std::unexpected(std::move(token.error()));
  // An ordered_json keeps the members in the order written here; plain nlohmann::json would sort
  // them by name.
  const nlohmann::ordered_json body = {{"local_process_id", input.local_process_id},
                                       {"process_resource_id", input.process_resource_id},
                                       {"process_version", input.process_version},
                                       {"suite_id", input.suite_id.value_or("")}};
  // Serialised once outside the lambda, so a repeated attempt sends the same bytes under another
  // bearer.
  const std::string text = detail::compact_body(body);
  // Ends up with the bearer of the last attempt, which is passed along when the answer is read.
  std::string used;
  auto sent = send_with_token_retry(*enterprise_id, *token, {}, [&](const std::string& bearer) {
    used = bearer;
    return post_service_json(client, kPreparePath, bearer, text);
  });
  if (!sent.answer) return std::unexpected(std::move(sent.answer.error()));
  return detail::read_service_record<DesktopQualityRunPrepareResult>(*sent.answer, {used});
}

// Sends one step's outcome and returns the acknowledgement, which may name the step to run next.
std::expected<DesktopQualityStepAck, std::string> EnterpriseService::submit_quality_step(
    const std::string& run_id, const std::string& step_id, const DesktopQualityStepResultInput& input) const {
  auto enterprise_id = require_active_connection();
  if (!enterprise_id) return std::unexpected(std::move(enterprise_id.error()));
  auto token = artifact_token(*enterprise_id);
  if (!token) return std::unexpected(std::move(token.error()));
  // Absent texts are sent as empty strings, so these members are present in every step body.
  nlohmann::ordered_json body = {{"manifest_step_id", input.manifest_step_id},
                                 {"case_id", input.case_id.value_or("")},
                                 {"case_type", input.case_type.value_or("")},
                                 {"model_endpoint_resource_id", input.model_endpoint_resource_id.value_or("")},
                                 {"process_version", input.process_version.value_or("")},
                                 {"node_id", input.node_id.value_or("")},
                                 {"local_process_run_id", input.local_process_run_id.value_or("")},
                                 {"status", input.status}};
  // Added only when set. Since ordered_json appends new keys, the category then sits between
  // status and assertion_results.
  if (input.failure_category) body["failure_category"] = std::string(json::enum_text(*input.failure_category));
  body["assertion_results"] = input.assertion_results;
  body["extracted_facts"] = input.extracted_facts;
  body["token_usage"] = input.token_usage;
  // The body has no form for an unknown latency: absent and 0 both go out as 0.
  body["latency_ms"] = input.latency_ms.value_or(0);
  body["cost_inputs"] = input.cost_inputs;
  body["node_result_summaries"] = input.node_result_summaries;
  body["blocks"] = input.blocks;
  body["artifact_metadata"] = input.artifact_metadata;
  // Must stay the last assignment, because insertion order decides where the member appears in the
  // text.
  body["generated_artifact_policy"] = kGeneratedArtifactPolicy;
  const std::string text = detail::compact_body(body);
  // Each id is encoded on its own before the path is put together; encoding the finished path
  // would also escape its own slashes.
  const std::string path = fmt::format(fmt::runtime(kStepPath), percent_encode_unreserved(run_id),
                                       percent_encode_unreserved(step_id));
  std::string used;
  auto sent = send_with_token_retry(*enterprise_id, *token, {}, [&](const std::string& bearer) {
    used = bearer;
    return post_service_json(client, path, bearer, text);
  });
  if (!sent.answer) return std::unexpected(std::move(sent.answer.error()));
  return detail::read_service_record<DesktopQualityStepAck>(*sent.answer, {used});
}

// Takes nothing but the run id. The returned record holds the final status, the counters and the
// report URL.
std::expected<DesktopQualityRunCompleteResult, std::string> EnterpriseService::complete_quality_run(
    const std::string& run_id) const {
  auto enterprise_id = require_active_connection();
  if (!enterprise_id) return std::unexpected(std::move(enterprise_id.error()));
  auto token = artifact_token(*enterprise_id);
  if (!token) return std::unexpected(std::move(token.error()));
  // Built before the send, so repeated attempts share one path.
  const std::string path = run_path(kCompletePath, run_id);
  std::string used;
  auto sent = send_with_token_retry(*enterprise_id, *token, {}, [&](const std::string& bearer) {
    used = bearer;
    // There is nothing to report at this point, but the endpoint is still posted a JSON body,
    // hence the empty object.
    return post_service_json(client, path, bearer, "{}");
  });
  if (!sent.answer) return std::unexpected(std::move(sent.answer.error()));
  return detail::read_service_record<DesktopQualityRunCompleteResult>(*sent.answer, {used});
}

// Returns the answer as free JSON instead of a typed record, so its members are for the caller to
// check.
std::expected<nlohmann::json, std::string> EnterpriseService::interrupt_quality_run(const std::string& run_id) const {
  auto enterprise_id = require_active_connection();
  if (!enterprise_id) return std::unexpected(std::move(enterprise_id.error()));
  auto token = artifact_token(*enterprise_id);
  if (!token) return std::unexpected(std::move(token.error()));
  const std::string path = run_path(kInterruptPath, run_id);
  // No bearer is kept here, unlike in the sibling calls, because parse_json_text takes only the
  // answer text.
  auto sent = send_with_token_retry(*enterprise_id, *token, {}, [&](const std::string& bearer) {
    return post_service_json(client, path, bearer, "{}");
  });
  if (!sent.answer) return std::unexpected(std::move(sent.answer.error()));
  auto value = json::parse_json_text(*sent.answer);
  // A parse failure is wrapped in the shared message text, with the parser's own error filled in.
  if (!value) return std::unexpected(fmt::format(fmt::runtime(kCouldNotParse), value.error()));
  return std::move(*value);
}

}  // namespace morvane::enterprise
