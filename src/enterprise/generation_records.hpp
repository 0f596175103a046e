#pragma once

// The records and texts of the sync generations: one generation per
// enterprise and manifest key, moving planning -> staging -> ready ->
// current (-> retiring -> retired), or failed; and the artifact revisions a
// generation stages.

#include <optional>
#include <string>

namespace morvane::enterprise {

inline constexpr const char* kOpGenerationBegin = "enterprise.generation.begin";
inline constexpr const char* kOpGenerationTransition = "enterprise.generation.transition";
inline constexpr const char* kOpGenerationFail = "enterprise.generation.fail";
inline constexpr const char* kOpGenerationStageRevisions = "enterprise.generation.stage_revisions";
inline constexpr const char* kOpGenerationSwitchCurrent = "enterprise.generation.switch_current";
inline constexpr const char* kOpGenerationRecoverAbandoned = "enterprise.generation.recover_abandoned";
inline constexpr const char* kOpGenerationCurrentIds = "enterprise.generation.current_ids";
inline constexpr const char* kOpGenerationRetiredIds = "enterprise.generation.retired_ids";
inline constexpr const char* kOpGenerationValidateVersion = "enterprise.generation.validate_version";
inline constexpr const char* kOpGenerationCurrentManifest = "enterprise.generation.current_manifest";

inline constexpr const char* kGenerationIdPrefix = "generation";
inline constexpr const char* kRevisionIdPrefix = "enterprise-revision";

inline constexpr const char* kGenerationIdsEmpty = "Enterprise and manifest ids cannot be empty.";
inline constexpr const char* kSyncInProgress =
    "conflict.sync_in_progress: enterprise '{}' is already syncing manifest '{}'.";
inline constexpr const char* kGenerationNotRestarted = "Enterprise generation '{}' could not be restarted.";
inline constexpr const char* kInvalidGenerationTransition = "Invalid enterprise generation transition '{}' -> '{}'.";
inline constexpr const char* kGenerationNotInState = "Enterprise generation '{}' is not in expected state '{}'.";
inline constexpr const char* kGenerationCannotFail = "Enterprise generation '{}' cannot fail from its current state.";
inline constexpr const char* kGenerationNotStaging = "Enterprise generation '{}' is not staging.";
inline constexpr const char* kGenerationNotFound = "Enterprise generation '{}' was not found.";
inline constexpr const char* kGenerationNotReady = "Enterprise generation '{}' must be ready before switching.";
inline constexpr const char* kGenerationNotSwitched = "Enterprise generation '{}' could not be switched.";
inline constexpr const char* kManifestRollbackBlocked =
    "Enterprise manifest rollback was blocked: received version {}, previously accepted {}.";
inline constexpr const char* kManifestVersionReused =
    "Enterprise manifest version {} was already accepted with different content.";
inline constexpr const char* kRecoveredOnStartup = "Recovered abandoned enterprise staging generation on startup.";

struct EnterpriseGeneration {
  std::string id;
  std::string enterprise_id;
  std::string manifest_id;  // the manifest key
  std::string status;

  bool operator==(const EnterpriseGeneration&) const = default;
};

// One artifact revision of a generation, as the sync's plan gives it; the
// same list is staged and then switched in.
struct StagedArtifactRevision {
  std::string artifact_id;
  std::string kind;
  std::string revision;
  std::string name;
  std::string descriptor_json;  // also the installed row's manifest_json
  std::string status;           // "installed" or "published"
  std::optional<std::string> description;
  std::optional<std::string> local_kind;
  std::optional<std::string> local_id;
  std::optional<std::string> folder_path;
  std::optional<std::string> immutable_relative_path;  // below the managed files folder
  std::optional<std::string> content_sha256;
};

}  // namespace morvane::enterprise
