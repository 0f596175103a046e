#pragma once

// Applying a reconcile plan as one sync generation: staged, promoted and
// switched current in one transaction, or failed with every replaced skill
// folder restored.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "db/db_handle.hpp"
#include "enterprise/reconcile_plan.hpp"
#include "enterprise/sync_installers.hpp"

namespace morvane::enterprise {

inline constexpr const char* kGenerationNotPlanning =
    "Enterprise generation '{}' cannot enter staging from persisted state '{}'; serialized sync expected 'planning'.";
inline constexpr const char* kSkillRollbackAlsoFailed = "{} Enterprise skill rollback also failed: {}";

// The folders, relative to the managed files folder, that the switch leaves
// unused: updated artifacts' old folders and retired artifacts' folders.
std::vector<std::string> obsolete_artifact_paths(const ReconcilePlan& plan, const std::filesystem::path& data_folder);

std::expected<void, std::string> apply_generation(const db::DbHandle& db, const std::filesystem::path& data_folder,
                                                  const std::string& enterprise_id, ReconcilePlan plan,
                                                  const ArtifactInstallers& installers);

}  // namespace morvane::enterprise
