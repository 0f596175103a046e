/*
 * Builds the skill catalogue from the skills folder and the managed rows in the database.
 * scan_skills does the reading, and the listing and the lookups by id or name go through it, so
 * each call sees the disk as it is and none keeps a cache. A quarantined skill stays in the
 * catalogue with `blocked` set: the listing shows it, while get_skill and the lookup by name
 * answer with its error. Descriptive fields come from the manifest, and state such as enabled or
 * managed from the metadata.
 */
#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "mcp/managed_resource_verification.hpp"
#include "skills/skill_service.hpp"
#include "skills/skill_storage.hpp"
#include "skills/skill_texts.hpp"
#include "utils/sha256.hpp"
#include "utils/utf8.hpp"
#include "utils/text.hpp"

namespace morvane::skills {
namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& path) { return decode_utf8_lossy(path.native()); }

// The first failure of a managed row, or none.
std::optional<std::string> managed_row_failure(const ManagedSkillRow& row) {
  // The receipt read from the row's manifest is what the folder is then verified against, so an
  // unreadable one fails before the files are looked at.
  if (auto trusted = mcp::verify_managed_trust_window(row.last_sync_at); !trusted) return trusted.error();
  auto receipt = mcp::read_installed_files(row.manifest_json);
  if (!receipt) return fmt::format(fmt::runtime(kIntegrityMetadataInvalid), row.artifact_id, receipt.error());
  if (auto same = mcp::verify_managed_resource(row.folder_path, *receipt); !same) {
    return fmt::format(fmt::runtime(kIntegrityFailed), row.artifact_id, same.error());
  }
  return std::nullopt;
}

// An error, such as a folder that may not be entered, counts as no file.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A template because the summary and the record share these field names without a common type
// here. A skill without metadata keeps the defaults of `out`; a row that leaves `enabled` unset
// counts as enabled.
template <class Out>
void copy_metadata(const std::map<std::string, SkillMetadata>& metadata, const std::string& id, Out& out) {
  auto it = metadata.find(id);
  if (it == metadata.end()) return;
  const SkillMetadata& meta = it->second;
  out.enabled = meta.enabled.value_or(true);
  out.managed = meta.managed_by.has_value();
  out.managed_by = meta.managed_by;
  out.managed_resource_id = meta.managed_resource_id;
  out.revision = meta.revision;
  out.sync_status = meta.sync_status;
  out.last_sync_error = meta.last_sync_error;
}

}  // namespace

// The folder is created before its path is made canonical, so the root can be resolved on a first
// start too.
std::expected<SkillService, std::string> ensure_skills_folder(const fs::path& data_folder, db::DbHandle db) {
  const fs::path folder = data_folder / "files" / "skills";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format(fmt::runtime(kCreateFolderFailed), folder.string(), ec.message()));
  return SkillService{.root = canonical_or_given_path(folder), .db = std::move(db)};
}

// Verifies managed rows first. The first failure is put in quarantine and ends the scan with its
// error; once that is recorded, later scans pass the row by and list the skill as blocked. Rows
// that are only published or already in quarantine are not verified. A manifest that cannot be
// read also fails the whole scan, whereas a folder without one is left out.
std::expected<std::map<std::string, SkillManifest>, std::string> SkillService::scan_skills() const {
  std::map<std::string, SkillManifest> catalogue;
  auto rows = list_managed_skills(db);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const ManagedSkillRow& row : *rows) {
    if (row.status == "published" || row.quarantined()) continue;
    if (auto failure = managed_row_failure(row)) {
      (void)quarantine_managed_skill(db, row.artifact_id, *failure);
      return std::unexpected(std::move(*failure));
    }
  }
  // Keyed by canonical path, so that a row and a folder on disk match even when they spell the
  // path differently.
  std::map<fs::path, std::string> managed_folders;
  std::map<fs::path, std::string> quarantined;
  for (const ManagedSkillRow& row : *rows) {
    const fs::path folder = canonical_or_given_path(row.folder_path);
    managed_folders[folder] = row.skill_id();
    if (row.quarantined())
      quarantined[folder] = row.last_error.value_or(fmt::format(fmt::runtime(kIntegrityFailed), row.artifact_id, "quarantined"));
  }
  // A quarantined folder is listed with its error and served to no one.
  const auto mark = [&](const fs::path& key, SkillManifest& manifest) {
    const auto found = quarantined.find(key);
    if (found == quarantined.end()) return;
    manifest.blocked = found->second;
    manifest.diagnostics.push_back(found->second);
  };
  // Folders are told apart by their canonical paths only when a managed row
  // could name one of them: listing runs on every turn.
  const auto key_of = [&](const fs::path& folder) { return rows->empty() ? folder : canonical_or_given_path(folder); };

  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A root that does not exist is an empty catalogue, not an error.
  if (ec == std::errc::no_such_file_or_directory) return catalogue;
  if (ec) return std::unexpected(fmt::format(fmt::runtime(kReadSkillsFolderFailed), root.string(), ec.message()));
  std::set<fs::path> seen;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    std::error_code kind;
    if (!it->is_directory(kind)) continue;
    const std::string name = it->path().filename().string();
    // Skips dot folders whose name is valid UTF-8; others go on and get an id from the lossy
    // decoding.
    if (!name.empty() && name.starts_with('.') && validate_utf8(name)) continue;
    const fs::path skill_md = it->path() / "SKILL.md";
    if (!is_file(skill_md)) continue;
    const fs::path key = key_of(it->path());
    auto managed = managed_folders.find(key);
    // A managed folder goes by its row's id, whatever the folder is called.
    const std::string id = managed != managed_folders.end() ? managed->second : decode_utf8_lossy(name);
    auto manifest = read_skill_manifest(id, skill_md);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    if (!*manifest) continue;
    seen.insert(key);
    mark(key, **manifest);
    // Keeps the first manifest for an id, so a later folder with the same id does not replace it.
    catalogue.try_emplace(id, std::move(**manifest));
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so the error
  // has to be looked for here as well.
  if (ec) return std::unexpected(ec.message());

  // Adds managed skills the walk did not meet, such as those in folders outside the root. With no
  // rows this loop does nothing, which is why key_of may then return plain paths.
  for (const ManagedSkillRow& row : *rows) {
    const fs::path key = canonical_or_given_path(row.folder_path);
    if (seen.contains(key)) continue;
    const fs::path skill_md = fs::path(row.folder_path) / "SKILL.md";
    if (!is_file(skill_md)) continue;
    auto manifest = read_skill_manifest(row.skill_id(), skill_md);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    if (!*manifest) continue;
    mark(key, **manifest);
    catalogue.try_emplace(row.skill_id(), std::move(**manifest));
  }
  return catalogue;
}

std::expected<std::vector<SkillSummary>, std::string> SkillService::list_skills(ResourceCount resources) const {
  auto metadata = list_skill_metadata(db);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  auto catalogue = scan_skills();
  if (!catalogue) return std::unexpected(std::move(catalogue.error()));
  std::vector<SkillSummary> out;
  out.reserve(catalogue->size());
  for (auto& [id, manifest] : *catalogue) {
    // The fallback serves a manifest path without a parent, so the listing still names a folder.
    const fs::path folder = manifest.path.has_parent_path() ? manifest.path.parent_path() : root / id;
    SkillSummary summary;
    summary.id = id;
    summary.name = manifest.name;
    summary.description = manifest.description;
    summary.path = text_of(manifest.path);
    summary.skill_dir = text_of(folder);
    if (resources == ResourceCount::counted) {
      auto files = list_skill_resource_files(folder, manifest.path);
      // A failed count shows as 0 here, where get_skill returns the error: one unreadable folder
      // must not empty the whole list.
      summary.resource_count = files ? files->size() : 0;
    }
    summary.content_sha256 = sha256_hex(manifest.content);
    summary.diagnostics = manifest.diagnostics;
    summary.blocked = manifest.blocked.has_value();
    copy_metadata(*metadata, id, summary);
    out.push_back(std::move(summary));
  }
  // The catalogue is ordered by id and the sort is stable, so skills sharing a name stay in id
  // order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::expected<SkillRecord, std::string> SkillService::get_skill(std::string_view id) const {
  auto manifest = require_skill(id);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (manifest->blocked) return std::unexpected(*manifest->blocked);
  auto metadata = list_skill_metadata(db);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  if (!manifest->path.has_parent_path()) return std::unexpected(std::string(kDiscoveredNoParent));
  const fs::path folder = manifest->path.parent_path();
  auto files = list_skill_resource_files(folder, manifest->path);
  if (!files) return std::unexpected(std::move(files.error()));
  SkillRecord record;
  record.id = manifest->id;
  record.name = manifest->name;
  record.description = manifest->description;
  record.metadata_yaml = manifest->metadata_yaml;
  record.body = manifest->body;
  record.content = manifest->content;
  record.skill_dir = text_of(folder);
  record.content_sha256 = sha256_hex(manifest->content);
  record.diagnostics = manifest->diagnostics;
  record.resources = std::move(*files);
  copy_metadata(*metadata, manifest->id, record);
  return record;
}

// Runs a full scan per call and also returns blocked manifests; a caller that hands out content
// must test `blocked`, as get_skill does.
std::expected<SkillManifest, std::string> SkillService::require_skill(std::string_view id) const {
  if (auto safe = validate_skill_id(id); !safe) return std::unexpected(std::move(safe.error()));
  auto catalogue = scan_skills();
  if (!catalogue) return std::unexpected(std::move(catalogue.error()));
  auto it = catalogue->find(std::string(id));
  if (it == catalogue->end()) return std::unexpected(fmt::format(fmt::runtime(kSkillNotFound), shown_id(id)));
  return std::move(it->second);
}

// Gives the folder only if it lies within the root, so a managed skill stored elsewhere is refused
// although require_skill finds it.
std::expected<fs::path, std::string> SkillService::require_local_skill(std::string_view id) const {
  auto manifest = require_skill(id);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (!manifest->path.has_parent_path()) return std::unexpected(std::string(kDiscoveredNoParent));
  const fs::path folder = manifest->path.parent_path();
  if (auto inside = resolve_contained_path(root, folder); !inside) return std::unexpected(std::move(inside.error()));
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::unexpected(fmt::format(fmt::runtime(kSkillNotFound), shown_id(id)));
  return folder;
}

// Names need not be unique: the catalogue is walked in id order and the first match decides. If
// ids "a" and "b" are both named "Notes" and "a" is blocked, the answer is the error of "a". A
// match is fetched through get_skill, which scans again.
std::expected<SkillRecord, std::string> SkillService::find_skill_by_name(std::string_view name) const {
  const std::string_view wanted = trim_text(name);
  if (wanted.empty()) return std::unexpected(std::string(kEmptyLookupName));
  auto catalogue = scan_skills();
  if (!catalogue) return std::unexpected(std::move(catalogue.error()));
  for (const auto& [id, manifest] : *catalogue) {
    if (manifest.name == wanted && manifest.blocked) return std::unexpected(*manifest.blocked);
    if (manifest.name == wanted) return get_skill(id);
  }
  return std::unexpected(fmt::format(fmt::runtime(kSkillNameNotFound), wanted));
}

}  // namespace morvane::skills
