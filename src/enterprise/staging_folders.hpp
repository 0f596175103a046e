#pragma once

// The private staging folders of the sync generations, below the managed
// files folder ("files" of the data folder):
//   enterprise/staging/{generation id}/{artifact id}/{revision label}/
//     payload/              the artifact's verified content
//     descriptor.json       the revision's descriptor
//     skill-promotion.json  the marker of a promoted skill
//     previous-skill/       the skill folder a promotion moved aside

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "enterprise/generation_records.hpp"

namespace morvane::enterprise {

inline constexpr const char* kStagingEscaped = "Enterprise staging root escaped the managed files directory.";
inline constexpr const char* kRevisionNoParent = "Enterprise artifact revision has no parent directory.";
inline constexpr const char* kArtifactIdNotFolderName = "Enterprise artifact id '{}' cannot name a staging folder.";
inline constexpr const char* kPayloadNotPromoted = "Failed to promote enterprise artifact payload '{}' to '{}': {}";

inline constexpr const char* kPayloadFolder = "payload";
inline constexpr const char* kDescriptorFile = "descriptor.json";

std::filesystem::path managed_files_folder(const std::filesystem::path& data_folder);
std::filesystem::path enterprise_staging_folder(const std::filesystem::path& data_folder);

// The staging root joined with the artifact id and the revision's label
// (content_name_with_digest); touches nothing.
std::filesystem::path staged_revision_dir(const std::filesystem::path& staging_root, std::string_view artifact_id,
                                          std::string_view revision);
std::filesystem::path staged_payload_path(const std::filesystem::path& staging_root, std::string_view artifact_id,
                                          std::string_view revision);
// The same, refusing an artifact id that is not one plain folder name.
std::expected<std::filesystem::path, std::string> checked_revision_dir(const std::filesystem::path& staging_root,
                                                                       std::string_view artifact_id,
                                                                       std::string_view revision);

// A fresh, empty staging root for the generation (a leftover one removed).
std::expected<std::filesystem::path, std::string> create_staging_dir(const std::filesystem::path& data_folder,
                                                                     std::string_view generation_id);
// Each revision's folder with its "descriptor.json".
std::expected<void, std::string> write_artifact_descriptor(const std::filesystem::path& staging_root,
                                                           const std::vector<StagedArtifactRevision>& revisions);
// Moves the staged payload into `target` unless that exists already, which
// is then kept and the staged copy dropped; the target.
std::expected<std::filesystem::path, std::string> promote_artifact_payload(const std::filesystem::path& staging_root,
                                                                           std::string_view artifact_id,
                                                                           std::string_view revision,
                                                                           const std::filesystem::path& target);
std::expected<void, std::string> remove_staging_dir(const std::filesystem::path& staging_root);
// The staging root relative to the managed files folder, "/" separated.
std::expected<std::string, std::string> ensure_managed_files_root(const std::filesystem::path& staging_root,
                                                                  const std::filesystem::path& data_folder);

}  // namespace morvane::enterprise
