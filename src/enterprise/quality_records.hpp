/*
 * Defines the plain data records of a quality run and maps each one to its JSON member names.
 * Every struct is paired with a json_record overload, selected by the json::Of tag of that struct,
 * which lists its members for the JSON codec. The inputs are read under camelCase names and
 * written out again by the quality run calls as snake_case bodies, so a new input field needs a
 * change in both places. The results are read straight from the service's answer.
 */
#pragma once

// The records of a quality run exchanged with the enterprise service: the
// two inputs the front end sends and the three answers handed back to it.
// Their free JSON parts (run, suite, manifest, counters, results) are the
// service's and the front end's; nothing here looks inside them.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/json/enums.hpp"
#include "utils/json/record.hpp"

namespace morvane::enterprise {

// The three plain strings are required, and only the suite may be left out; prepare_quality_run
// then sends an empty suite_id.
struct DesktopQualityRunPrepareInput {
  std::string local_process_id;
  std::string process_resource_id;
  std::string process_version;
  std::optional<std::string> suite_id;
};

// Only suiteId is marked or_default, matching the one optional member.
inline auto json_record(json::Of<DesktopQualityRunPrepareInput>) {
  using R = DesktopQualityRunPrepareInput;
  return json::record<R>("DesktopQualityRunPrepareInput", json::field(&R::local_process_id, "localProcessId"),
                         json::field(&R::process_resource_id, "processResourceId"),
                         json::field(&R::process_version, "processVersion"),
                         json::field(&R::suite_id, "suiteId").or_default());
}

// The six optional texts read null as absent; the body sends both as "".
struct DesktopQualityStepResultInput {
  // Travels in the body; the step id in the request path is a separate argument of
  // submit_quality_step.
  std::string manifest_step_id;
  std::optional<std::string> case_id;
  std::optional<std::string> case_type;
  std::optional<std::string> model_endpoint_resource_id;
  // Optional here, though the prepare input requires its process version.
  std::optional<std::string> process_version;
  std::optional<std::string> node_id;
  std::optional<std::string> local_process_run_id;
  std::string status;
  // Unlike the optional texts, an absent category is left out of the body altogether instead of
  // being sent empty.
  std::optional<json::DesktopQualityFailureCategory> failure_category;
  // A JSON member that is never filled holds null, and submit_quality_step copies that null into
  // the body as it stands. The same goes for the other JSON members of this struct.
  nlohmann::json assertion_results;
  nlohmann::json extracted_facts;
  nlohmann::json token_usage;
  // An absent latency is sent as 0, so the service cannot tell it from a measured zero.
  std::optional<std::int64_t> latency_ms;
  nlohmann::json cost_inputs;
  nlohmann::json node_result_summaries;
  nlohmann::json blocks;
  nlohmann::json artifact_metadata;
};

// Only manifestStepId and status lack or_default; those two have no fallback value to stand in for
// them.
inline auto json_record(json::Of<DesktopQualityStepResultInput>) {
  using R = DesktopQualityStepResultInput;
  return json::record<R>(
      "DesktopQualityStepResultInput", json::field(&R::manifest_step_id, "manifestStepId"),
      json::field(&R::case_id, "caseId").or_default(), json::field(&R::case_type, "caseType").or_default(),
      json::field(&R::model_endpoint_resource_id, "modelEndpointResourceId").or_default(),
      json::field(&R::process_version, "processVersion").or_default(),
      json::field(&R::node_id, "nodeId").or_default(),
      json::field(&R::local_process_run_id, "localProcessRunId").or_default(), json::field(&R::status, "status"),
      json::field(&R::failure_category, "failureCategory").or_default(),
      json::field(&R::assertion_results, "assertionResults").or_default(),
      json::field(&R::extracted_facts, "extractedFacts").or_default(),
      json::field(&R::token_usage, "tokenUsage").or_default(), json::field(&R::latency_ms, "latencyMs").or_default(),
      json::field(&R::cost_inputs, "costInputs").or_default(),
      json::field(&R::node_result_summaries, "nodeResultSummaries").or_default(),
      json::field(&R::blocks, "blocks").or_default(),
      json::field(&R::artifact_metadata, "artifactMetadata").or_default());
}

// Run and suite are optional, so a caller must check them before use. The process, manifest and
// counters are plain JSON values, which start as null.
struct DesktopQualityRunPrepareResult {
  std::optional<nlohmann::json> run;
  nlohmann::json process;
  std::optional<nlohmann::json> suite;
  nlohmann::json manifest;
  nlohmann::json counters;
  std::optional<std::string> report_url;
  std::optional<std::string> enterprise_url;
};

// The two URLs are accepted under a camelCase or a snake_case name; the other members have a
// single spelling that is the same in both styles.
inline auto json_record(json::Of<DesktopQualityRunPrepareResult>) {
  using R = DesktopQualityRunPrepareResult;
  return json::record<R>("DesktopQualityRunPrepareResult", json::field(&R::run, "run"),
                         json::field(&R::process, "process"), json::field(&R::suite, "suite"),
                         json::field(&R::manifest, "manifest"), json::field(&R::counters, "counters"),
                         json::field(&R::report_url, "reportUrl").alt("report_url"),
                         json::field(&R::enterprise_url, "enterpriseUrl").alt("enterprise_url"));
}

// The acknowledgement starts as false, so a default-built record never counts as accepted. An
// empty next_step_id means that no next step was named.
struct DesktopQualityStepAck {
  bool acknowledged = false;
  nlohmann::json counters;
  std::optional<std::string> next_step_id;
};

// nextStepId has no alternative spelling here, unlike the URLs of the other two results.
inline auto json_record(json::Of<DesktopQualityStepAck>) {
  using R = DesktopQualityStepAck;
  return json::record<R>("DesktopQualityStepAck", json::field(&R::acknowledged, "acknowledged"),
                         json::field(&R::counters, "counters"), json::field(&R::next_step_id, "nextStepId"));
}

// The report URL is a plain string here, while the prepare result holds it as an optional.
struct DesktopQualityRunCompleteResult {
  std::string status;
  nlohmann::json counters;
  std::string report_url;
};

// The report URL again takes both spellings, as in the prepare result.
inline auto json_record(json::Of<DesktopQualityRunCompleteResult>) {
  using R = DesktopQualityRunCompleteResult;
  return json::record<R>("DesktopQualityRunCompleteResult", json::field(&R::status, "status"),
                         json::field(&R::counters, "counters"),
                         json::field(&R::report_url, "reportUrl").alt("report_url"));
}

// The step body's fixed last member: results carry metadata, never artifacts.
inline constexpr const char* kGeneratedArtifactPolicy = "metadata_only";

}  // namespace morvane::enterprise
