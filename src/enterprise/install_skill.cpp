/*
 * Installs a skill from a downloaded archive into a staging folder and records which files it
 * produced. The archive must match the manifest's digest before the skill service receives it, and
 * the receipt is taken from the folder that service filled. The receipt helper also serves the MCP
 * binary installer.
 */
#include <system_error>

#include <fmt/format.h>

#include "enterprise/artifact_download.hpp"
#include "enterprise/artifact_installers.hpp"
#include "enterprise/detail/artifact_installs.hpp"
#include "enterprise/install_checks.hpp"
#include "enterprise/staging_folders.hpp"
#include "mcp/managed_resource_verification.hpp"
#include "utils/sha256.hpp"
#include "utils/text.hpp"

namespace morvane::enterprise::detail {

namespace fs = std::filesystem;

// Converts the verified inventory into manifest records, moving the strings out of it. A folder
// that fails verification yields the error and no partial list.
std::expected<std::vector<EnterpriseInstalledFile>, std::string> folder_receipt(const fs::path& folder) {
  auto inventory = mcp::verify_managed_resource_folder(folder);
  if (!inventory) return std::unexpected(std::move(inventory.error()));
  std::vector<EnterpriseInstalledFile> files;
  files.reserve(inventory->size());
  for (auto& file : *inventory) files.push_back({std::move(file.path), file.size_bytes, std::move(file.sha256)});
  return files;
}

Installed install_skill(const EnterpriseService& service, const PlannedArtifact& entry, const fs::path& staging_root) {
  InstalledArtifact out{.item = entry.item};
  auto& item = out.item;
  // The planner held skills to the same required fields as binaries.
  auto url = require_binary_field(item.download_url, "download_url", item);
  if (!url) return std::unexpected(std::move(url.error()));
  auto digest = require_binary_field(item.archive_sha256, "archive_sha256", item);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (!item.archive_size_bytes) return std::unexpected(fmt::format(fmt::runtime(kSkillMissingSize), item.name));

  auto archive = download_artifact_archive(kSkillLabel, *url, *item.archive_size_bytes, service.client.cancel);
  if (!archive) return std::unexpected(std::move(archive.error()));
  if (!digest_matches(*digest, sha256_hex(*archive)))
    return std::unexpected(fmt::format(fmt::runtime(kSkillChecksumMismatch), item.name));

  const fs::path payload = staged_payload_path(staging_root, item.id, item.revision);
  // A skill is known by its folder name, the planned local id.
  const std::string name(trim_unicode_whitespace(item.skill_name.value_or(item.name)));
  // The service is given payload as its target, so the receipt below can only be taken once this
  // call has succeeded.
  if (auto installed = service.skills.install_enterprise_skill(*entry.local_id, name, *archive, payload); !installed)
    return std::unexpected(std::move(installed.error()));
  auto receipt = folder_receipt(payload);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  item.installed_files = std::move(*receipt);
  if (!entry.install_folder) return std::unexpected(fmt::format(fmt::runtime(kSkillNoRevisionPath), item.name));

  // An artifact with any status but "published" may find its install folder already there, and
  // may_replace records that for the caller. If exists fails, it returns false and the error is
  // dropped, so may_replace becomes false.
  if (entry.status != "published") {
    std::error_code error;
    out.may_replace = fs::exists(*entry.install_folder, error);
  }
  return out;
}

}  // namespace morvane::enterprise::detail
