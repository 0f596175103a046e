/*
 * Describes one stored summary artifact as a struct with a JSON mapping beside it. The mapping
 * lists the members in declaration order and separates keys that fall back to a default from those
 * that do not.
 */
#pragma once

// The metadata of a summary artifact of the earlier compaction scheme; read by
// the history import, never written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json/record.hpp"

namespace morvane::records {

struct CompactionSummaryArtifactMetadata {
  std::string stable_source_id;
  std::string source_intent_key;
  // The initializer matters: without it a default-initialized record would hold an indeterminate
  // number, while the strings and optionals start empty by themselves.
  std::uint64_t summary_version = 0;
  std::string summary_kind;
  std::optional<std::string> supersedes_artifact_id;
  std::string trigger_reason;
  std::optional<std::string> tool_name;
  std::string lossless_artifact_ref;
  nlohmann::json payload;  // required; null is a value here
  std::string created_at;
  std::optional<std::uint64_t> rollover_generation;
  std::vector<std::string> replaced_artifact_ids;
  std::optional<std::string> suspended_by_artifact_id;
  std::optional<std::string> suspension_reason;
};

inline auto json_record(json::Of<CompactionSummaryArtifactMetadata>) {
  using R = CompactionSummaryArtifactMetadata;
  // The last four keys carry or_default(), with no value as the default for the optionals and an
  // empty list for replacedArtifactIds. supersedesArtifactId and toolName are optional members as
  // well but lack the mark, so an optional type alone does not bring it.
  return json::record<R>(
      "CompactionSummaryArtifactMetadata", json::field(&R::stable_source_id, "stableSourceId"),
      json::field(&R::source_intent_key, "sourceIntentKey"), json::field(&R::summary_version, "summaryVersion"),
      json::field(&R::summary_kind, "summaryKind"), json::field(&R::supersedes_artifact_id, "supersedesArtifactId"),
      json::field(&R::trigger_reason, "triggerReason"), json::field(&R::tool_name, "toolName"),
      json::field(&R::lossless_artifact_ref, "losslessArtifactRef"), json::field(&R::payload, "payload"),
      json::field(&R::created_at, "createdAt"),
      json::field(&R::rollover_generation, "rolloverGeneration").or_default(),
      json::field(&R::replaced_artifact_ids, "replacedArtifactIds").or_default(),
      json::field(&R::suspended_by_artifact_id, "suspendedByArtifactId").or_default(),
      json::field(&R::suspension_reason, "suspensionReason").or_default());
}

}  // namespace morvane::records
