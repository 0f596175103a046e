#pragma once

// The rows of chat runs as conversation storage reads and writes them: runs,
// steps, queued steering messages and artifacts, with their written JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings/endpoint/model_endpoint_records.hpp"
#include "utils/json/record.hpp"

namespace morvane::chat {

// One row of `execution_runs`; `model_endpoint` comes from its stored session state.
struct RunRecord {
  std::string id;
  std::string root_message_id;
  std::string top_agent;
  std::string status;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::string summary;
  std::optional<model::ModelEndpointSnapshot> model_endpoint;

  friend bool operator==(const RunRecord&, const RunRecord&) = default;
};

inline auto json_record(json::Of<RunRecord>) {
  using R = RunRecord;
  return json::record<R>("ExecutionRunRecord", json::field(&R::id, "id"),
                         json::field(&R::root_message_id, "rootMessageId"), json::field(&R::top_agent, "topAgent"),
                         json::field(&R::status, "status"), json::field(&R::started_at, "startedAt"),
                         json::field(&R::finished_at, "finishedAt"), json::field(&R::summary, "summary"),
                         json::field(&R::model_endpoint, "modelEndpoint"));
}

// One row of `execution_steps`; the JSON columns stay text.
struct StepRecord {
  std::string id;
  std::string run_id;
  std::string agent_name;
  std::string step_type;
  std::string status;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::string title;
  std::string detail;
  std::optional<std::string> server_name;
  std::optional<std::string> tool_name;
  std::optional<std::string> input_json;
  std::optional<std::string> output_json;

  friend bool operator==(const StepRecord&, const StepRecord&) = default;
};

inline auto json_record(json::Of<StepRecord>) {
  using R = StepRecord;
  return json::record<R>(
      "ExecutionStepRecord", json::field(&R::id, "id"), json::field(&R::run_id, "runId"),
      json::field(&R::agent_name, "agentName"), json::field(&R::step_type, "stepType"),
      json::field(&R::status, "status"), json::field(&R::started_at, "startedAt"),
      json::field(&R::finished_at, "finishedAt"), json::field(&R::title, "title"), json::field(&R::detail, "detail"),
      json::field(&R::server_name, "serverName"), json::field(&R::tool_name, "toolName"),
      json::field(&R::input_json, "inputJson"), json::field(&R::output_json, "outputJson"));
}

// What a caller writes into a step; its id and run id are passed apart.
struct StepFields {
  std::string agent_name;
  std::string step_type;
  std::string status;
  std::string started_at;
  std::string title;
  std::string detail;
  std::optional<std::string> finished_at;
  std::optional<std::string> server_name;
  std::optional<std::string> tool_name;
  std::optional<std::string> input_json;
  std::optional<std::string> output_json;
};

// Keyset position of a step page: the oldest step of the page last returned.
struct StepCursor {
  std::string started_at;
  std::string id;

  friend bool operator==(const StepCursor&, const StepCursor&) = default;
};

inline auto json_record(json::Of<StepCursor>) {
  return json::record<StepCursor>("StepCursor", json::field(&StepCursor::started_at, "startedAt"),
                                  json::field(&StepCursor::id, "id"));
}

struct StepPage {
  std::vector<StepRecord> items;  // oldest first
  std::optional<StepCursor> next_cursor;
};

inline auto json_record(json::Of<StepPage>) {
  return json::record<StepPage>("RunTracePage", json::field(&StepPage::items, "items"),
                                json::field(&StepPage::next_cursor, "nextCursor"));
}

// A steering message waiting in `pending_chat_steers`.
struct QueuedSteer {
  std::string id;
  std::string content;
  std::string created_at;

  friend bool operator==(const QueuedSteer&, const QueuedSteer&) = default;
};

inline auto json_record(json::Of<QueuedSteer>) {
  return json::record<QueuedSteer>("PendingSteerRecord", json::field(&QueuedSteer::id, "id"),
                                   json::field(&QueuedSteer::content, "content"),
                                   json::field(&QueuedSteer::created_at, "createdAt"));
}

// One row of `execution_artifacts` of a conversation.
struct ConversationArtifactRow {
  std::string id;
  std::string label;
  std::string artifact_type;
  std::string path;
  std::string created_at;
  std::string status;
  std::optional<std::string> metadata_json;

  friend bool operator==(const ConversationArtifactRow&, const ConversationArtifactRow&) = default;
};

inline auto json_record(json::Of<ConversationArtifactRow>) {
  using R = ConversationArtifactRow;
  return json::record<R>("ExecutionArtifactRecord", json::field(&R::id, "id"), json::field(&R::label, "label"),
                         json::field(&R::artifact_type, "artifactType"), json::field(&R::path, "path"),
                         json::field(&R::created_at, "createdAt"), json::field(&R::status, "status"),
                         json::field(&R::metadata_json, "metadataJson"));
}

// The values of a pending approval to store.
struct NewPendingApproval {
  std::string batch_id;
  std::string call_id;
  std::string capability_kind;
  std::string capability_id;
  std::string capability_name;
  std::string effect;
  std::string summary;
  std::vector<std::string> warnings;
  std::string approval_payload_json;
  std::string created_at;
};

}  // namespace morvane::chat
