#pragma once

// Reads of the installed artifact rows: what the sync reports as installed,
// what it plans against, and the lookups from enterprise ids to local ids.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/db_handle.hpp"

namespace morvane::enterprise {

inline constexpr const char* kOpModelLocalId = "enterprise.model.local_id";
inline constexpr const char* kOpArtifactLocalId = "enterprise.artifact.local_id";
inline constexpr const char* kOpArtifactListInstalled = "enterprise.artifact.list_installed";
inline constexpr const char* kOpGenerationListInstalled = "enterprise.generation.list_installed_artifacts";

struct InstalledArtifactSummary {
  std::string artifact_id;
  std::string kind;
  std::string revision;
  std::optional<std::string> content_sha256;
  std::string status;

  bool operator==(const InstalledArtifactSummary&) const = default;
};

struct InstalledArtifactState {
  std::string artifact_id;
  std::string kind;
  std::string revision;
  std::optional<std::string> local_kind;
  std::optional<std::string> local_id;
  std::optional<std::string> folder_path;
  std::string status;
  std::optional<std::string> immutable_relative_path;

  bool operator==(const InstalledArtifactState&) const = default;
};

// The endpoint the enterprise installed for a resource id.
std::expected<std::optional<std::string>, std::string> managed_model_local_id(const db::DbHandle& db,
                                                                              const std::string& resource_id);
// The local object an artifact became; none without a row or a local id.
std::expected<std::optional<std::string>, std::string> artifact_local_id(const db::DbHandle& db,
                                                                         const std::string& artifact_id);
// Every row of every enterprise, by artifact id.
std::expected<std::vector<InstalledArtifactSummary>, std::string> list_installed_artifact_summaries(
    const db::DbHandle& db);
// One enterprise's rows with their revisions' immutable paths, by artifact id.
std::expected<std::vector<InstalledArtifactState>, std::string> list_installed_artifacts(
    const db::DbHandle& db, const std::string& enterprise_id);

}  // namespace morvane::enterprise
