/*
 * Turns an artifact manifest and the list of installed artifacts into a plan of what to install,
 * update, keep or retire, plus the file access policies to apply. build_reconcile_plan checks the
 * header and then every item before it plans anything, so the planning helpers may rely on valid
 * ids, kinds and fields. File access items go to plan_policies and the rest to plan_artifact,
 * which ends by asking decide for the action. The code looks at the disk but changes nothing
 * there, and the first error discards the whole plan.
 */
#include "enterprise/reconcile_plan.hpp"

#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "enterprise/manifest_signature.hpp"
#include "enterprise/staging_folders.hpp"
#include "file_access/policy_path.hpp"
#include "net/url_host.hpp"
#include "skills/skill_format.hpp"
#include "utils/digest.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::enterprise {
namespace {

namespace fs = std::filesystem;

// Shared limit, in bytes, for ids used as path components and for revisions.
constexpr std::size_t kMaxComponentBytes = 160;
// How far ahead of the local clock a manifest's issue time may lie before plan_policies refuses
// it.
constexpr std::chrono::seconds kIssueClockSkew{300};

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// A const char* without arguments picks this overload too, since an exact match beats the
// conversion to std::string. Such texts are therefore still parsed as format strings, and a
// literal brace in them has to be doubled.
template <class... Args>
std::unexpected<std::string> failure(const char* format, Args&&... args) {
  return std::unexpected(fmt::format(fmt::runtime(format), std::forward<Args>(args)...));
}

// The set of kinds accepted by check_items. A new kind also needs its branch there and a look at
// new_local_id, where unlisted kinds fall through to the MCP prefix.
const std::unordered_set<std::string_view>& known_kinds() {
  static const std::unordered_set<std::string_view> kinds = {"skill",       "process",     "mcp_http",
                                                            "mcp_binary",  "file_access", "model_endpoint"};
  return kinds;
}

// Returns a trimmed copy. Absent, empty and whitespace-only values all count as missing.
std::expected<std::string, std::string> require_manifest_field(const std::optional<std::string>& value,
                                                               std::string_view field,
                                                               const EnterpriseArtifactManifestItem& item) {
  const auto trimmed = value ? trim_unicode_whitespace(*value) : std::string_view();
  if (trimmed.empty()) return failure(kArtifactMissingField, item.name, field);
  return std::string(trimmed);
}

std::expected<void, std::string> validate_download_url(std::string_view url,
                                                       const EnterpriseArtifactManifestItem& item) {
  auto parsed = net::web_url_host(url);
  if (!parsed) return failure(kInvalidDownloadUrl, item.name, parsed.error());
  if (parsed->scheme == "https" && !parsed->host.empty()) return {};
  if (parsed->scheme == "http" && net::is_loopback_host(parsed->host)) return {};
  return failure(kDownloadUrlNotHttps, item.name);
}

// A SHA-256 digest has 32 bytes and so exactly 64 hex digits; the length is tested first, then
// each character.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (hex_digit_value(c) < 0) return false;
  return true;
}

std::expected<void, std::string> validate_sha256_hex(std::string_view text,
                                                     const EnterpriseArtifactManifestItem& item) {
  if (!is_sha256_hex(text)) return failure(kInvalidSha256, item.name);
  return {};
}

// Looser than safe_path_component: 1:2 and 1..2 are valid revisions, though a slash, a backslash,
// a NUL or a lone dot name is not.
bool revision_valid(std::string_view revision) {
  if (revision.size() > kMaxComponentBytes || trim_unicode_whitespace(revision).empty()) return false;
  // The explicit length 3 is needed because the set begins with a NUL; without it the view would
  // be empty and nothing would be refused.
  if (revision.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos) return false;
  return revision != "." && revision != "..";
}

// Falls back to the item name only when skill_name is absent. One that is present but blank gives
// an empty folder name, which check_items then passes to the folder name check.
std::string skill_folder_name(const EnterpriseArtifactManifestItem& item) {
  return std::string(trim_unicode_whitespace(item.skill_name.value_or(item.name)));
}

// Checks shared by the two kinds that are downloaded as archives. The first problem found is the
// one reported.
std::expected<void, std::string> check_archive(const EnterpriseArtifactManifestItem& item) {
  auto url = require_manifest_field(item.download_url, "download_url", item);
  if (!url) return std::unexpected(std::move(url.error()));
  if (auto valid = validate_download_url(*url, item); !valid) return valid;
  auto sha = require_manifest_field(item.archive_sha256, "archive_sha256", item);
  if (!sha) return std::unexpected(std::move(sha.error()));
  if (auto valid = validate_sha256_hex(*sha, item); !valid) return valid;
  if (!item.archive_size_bytes) return failure(kMissingArchiveSize, item.name);
  // Both ends are allowed: 1 byte and exactly kMaxArchiveBytes pass.
  if (*item.archive_size_bytes < 1 || *item.archive_size_bytes > kMaxArchiveBytes)
    return failure(kInvalidArchiveSize, item.name);
  return {};
}

// Runs after check_archive, so an MCP binary needs valid digests for both its archive and the
// executable inside it.
std::expected<void, std::string> check_mcp_binary(const EnterpriseArtifactManifestItem& item) {
  auto path = require_manifest_field(item.executable_relative_path, "executable_relative_path", item);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto relative = require_relative_path(*path); !relative) return relative;
  auto sha = require_manifest_field(item.executable_sha256, "executable_sha256", item);
  if (!sha) return std::unexpected(std::move(sha.error()));
  if (auto valid = validate_sha256_hex(*sha, item); !valid) return valid;
  if (!item.authenticode_signed) return failure(kMissingAuthenticode, item.name);
  if (item.publisher_policy != "observe" && item.publisher_policy != "required")
    return failure(kUnsupportedPublisherPolicy, item.name);
  // An empty list passes; each entry that is present must be a full digest.
  for (const auto& spki : item.expected_publisher_spki_sha256)
    if (!is_sha256_hex(spki)) return failure(kInvalidSha256, item.name);
  return {};
}

// The first pass: every item, before anything is decided.
std::expected<void, std::string> check_items(const BackendArtifactManifestResponse& manifest) {
  // The ids can be views because the manifest outlives this function. Folder names are computed
  // for each item, so their set has to own its strings.
  std::unordered_set<std::string_view> ids;
  std::unordered_set<std::string> skill_names;
  for (const auto& item : manifest.artifacts) {
    if (auto safe = safe_path_component(item.id, "artifact id"); !safe) return safe;
    if (!revision_valid(item.revision)) return failure(kRevisionInvalid);
    // Ids must be unique because installed rows are matched to items by id alone.
    if (!ids.insert(item.id).second) return failure(kArtifactRepeated, item.id);
    if (!known_kinds().contains(item.kind)) return failure(kUnsupportedArtifactKind, item.kind);
    if (trim_unicode_whitespace(item.name).empty()) return failure(kArtifactNoName, item.id);
    // File access items get no check of their own here; plan_policies examines their fields.
    if (item.kind == "process") {
      if (!item.snapshot_json) return failure(kProcessMissingSnapshot, item.name);
      // Looks at the first character only and does not parse, so even a space before the brace is
      // refused.
      if (!item.snapshot_json->text.starts_with('{')) return failure(kProcessSnapshotNotObject, item.name);
    } else if (item.kind == "mcp_http") {
      if (auto url = require_manifest_field(item.url, "url", item); !url) return std::unexpected(url.error());
    } else if (item.kind == "model_endpoint") {
      if (auto p = require_manifest_field(item.provider, "provider", item); !p) return std::unexpected(p.error());
      if (auto p = require_manifest_field(item.protocol, "protocol", item); !p) return std::unexpected(p.error());
    } else if (item.kind == "skill" || item.kind == "mcp_binary") {
      if (auto archive = check_archive(item); !archive) return archive;
      if (item.kind == "skill") {
        const auto folder = skill_folder_name(item);
        if (auto valid = skills::validate_skill_folder_name(folder); !valid) return valid;
        // Two skills with one folder name would share the same install path under skills/, even
        // though their ids differ.
        if (!skill_names.insert(folder).second) return failure(kSkillNameRepeated, folder);
      } else if (auto binary = check_mcp_binary(item); !binary) {
        return binary;
      }
    }
  }
  return {};
}

// Ties the manifest to the expected enterprise and the current time before any item is looked at.
std::expected<void, std::string> check_header(std::string_view enterprise_id,
                                              const BackendArtifactManifestResponse& manifest,
                                              std::chrono::system_clock::time_point now) {
  if (manifest.enterprise_id != enterprise_id) return failure(kManifestEnterpriseMismatch);
  if (auto safe = safe_path_component(manifest.manifest_id, "manifest id"); !safe) return safe;
  if (manifest.manifest_version == 0) return failure(kManifestVersionZero);
  if (!manifest.expires_at) return failure(kManifestExpiryRequired);
  auto expires = parse_utc_timestamp(*manifest.expires_at);
  if (!expires) return failure(kManifestExpiryInvalid, expires.error());
  // A manifest that expires exactly now is already expired.
  if (*expires <= now) return failure(kManifestExpired);
  return {};
}

// Builds the policy set from the file access items. Without a policy version the manifest may hold
// no such items and the result is a default set; with version 1 and no items the list is empty but
// trusted_until is still set.
std::expected<file_access::EnterpriseFileAccessPolicySet, std::string> plan_policies(
    const BackendArtifactManifestResponse& manifest, std::chrono::system_clock::time_point now) {
  file_access::EnterpriseFileAccessPolicySet set;
  const bool has_items = std::ranges::any_of(manifest.artifacts, [](const auto& i) { return i.kind == "file_access"; });
  if (manifest.file_access_policy_version && *manifest.file_access_policy_version != 1)
    return failure(kUnsupportedPolicyVersion);
  if (!manifest.file_access_policy_version) {
    if (has_items) return failure(kPolicyNeedsVersion);
    return set;
  }
  std::vector<file_access::EnterpriseFileAccessPolicy> policies;
  for (const auto& item : manifest.artifacts) {
    if (item.kind != "file_access") continue;
    if (!item.path) return failure(kPolicyPathRequired);
    auto path = file_access::validate_policy_path(*item.path);
    if (!path) return std::unexpected(std::move(path.error()));
    if (!item.path_kind) return failure(kPolicyPathKindRequired);
    if (!item.recursive) return failure(kPolicyRecursiveRequired);
    // A file policy cannot be recursive, while a folder policy may have either value.
    if (*item.path_kind == "file") {
      if (*item.recursive) return failure(kPolicyKindOrRecursion);
      // The file system's root is this system's drive root.
      if (*path == "/") return failure(kPolicyRootsMustBeFolders);
    } else if (*item.path_kind != "folder") {
      return failure(kPolicyKindOrRecursion);
    }
    if (!item.tier) return failure(kPolicyTierRequired);
    // Tested after the other fields, so a malformed policy fails the plan even when it is
    // disabled.
    if (!item.enabled) continue;
    policies.push_back({item.id, item.revision, item.name, std::move(*path), *item.path_kind, *item.recursive,
                        *item.tier});
  }
  auto issued = parse_utc_timestamp(manifest.issued_at);
  if (!issued) return failure(kPolicyIssueTimeInvalid, issued.error());
  // With now at 12:00:00, an issue time of 12:05:00 passes and 12:05:01 is refused.
  if (*issued - now > kIssueClockSkew) return failure(kPolicyIssueTimeFuture);
  // Counts from the issue time, not from now, so planning the same manifest again later does not
  // extend the trust. The value is in seconds since the epoch.
  set.trusted_until = std::chrono::duration_cast<std::chrono::seconds>(issued->time_since_epoch()).count() +
                      file_access::kEnterprisePolicyTrustSeconds;
  set.policies = std::move(policies);
  return set;
}

// Used only when no earlier row supplies a local id. A skill is known locally by its folder name,
// the others by a prefix and the artifact id.
std::string new_local_id(const EnterpriseArtifactManifestItem& item) {
  if (item.kind == "process") return "enterprise-process-" + item.id;
  if (item.kind == "model_endpoint") return "enterprise-model-" + item.id;
  if (item.kind == "skill") return skill_folder_name(item);
  return "enterprise-mcp-" + item.id;
}

// Both MCP kinds become one local kind; the other kinds keep their names.
std::string local_kind_of(std::string_view kind) {
  if (kind == "mcp_http" || kind == "mcp_binary") return "mcp";
  return std::string(kind);
}

// Picks the action by comparing the earlier row with the planned entry, which must already have
// its install_folder.
ReconcileAction decide(const PlannedArtifact& entry) {
  const auto& previous = entry.previous;
  if (!previous) return ReconcileAction::Install;
  // A row in error is updated even at an unchanged revision, so a failed install is tried again.
  if (previous->revision != entry.item.revision || previous->status == "error") return ReconcileAction::Update;
  // For the other kinds an equal revision is enough. A skill must also still be in the right
  // folder, because its name can change while the revision stays the same.
  if (entry.item.kind != "skill") return ReconcileAction::Keep;
  if (!previous->folder_path) return ReconcileAction::Update;
  // Only the last path component is compared, because a published skill keeps the folder recorded
  // in its row.
  if (previous->status == "published") {
    const auto last = fs::path(*previous->folder_path).filename().string();
    return last == skill_folder_name(entry.item) ? ReconcileAction::Keep : ReconcileAction::Update;
  }
  return entry.install_folder && same_local_path(*previous->folder_path, *entry.install_folder)
             ? ReconcileAction::Keep
             : ReconcileAction::Update;
}

// previous is null for an artifact that is not installed yet. The result describes the target
// state and the action, with no files touched.
std::expected<PlannedArtifact, std::string> plan_artifact(const EnterpriseArtifactManifestItem& item,
                                                          const InstalledArtifactState* previous,
                                                          const fs::path& files_folder) {
  PlannedArtifact entry;
  entry.item = item;
  if (previous) entry.previous = *previous;
  entry.local_kind = local_kind_of(item.kind);
  // An existing local id survives a rename. If skill notes becomes journal, the local id stays
  // notes while the install path turns into skills/journal, and decide then asks for an update
  // unless both paths lead to the same folder.
  entry.local_id = previous && previous->local_id ? *previous->local_id : new_local_id(item);
  // Every earlier status other than published, including error, is planned as installed.
  entry.status = previous && previous->status == "published" ? "published" : "installed";
  if (item.kind == "mcp_binary") {
    // The folder name comes from both artifact id and revision. The revision goes through
    // content_name_with_digest since its own check still allows characters such as a colon.
    const auto relative = fmt::format("enterprise/artifacts/mcp/{}/{}", item.id, content_name_with_digest(item.revision));
    entry.relative_install_path = relative;
    entry.immutable_relative_path = relative;
  } else if (item.kind == "skill") {
    entry.relative_install_path = "skills/" + skill_folder_name(item);
  }
  if (entry.relative_install_path) entry.install_folder = (files_folder / *entry.relative_install_path).string();
  // Overrides the folder computed above with the one from the row. A published status can only
  // come from an earlier row, so previous is not null here.
  if (item.kind == "skill" && entry.status == "published") {
    entry.install_folder = previous->folder_path;
    entry.immutable_relative_path = previous->immutable_relative_path;
  }
  entry.manifest_json = manifest_json_text(item);
  // The first digest present wins, so an MCP binary, which has both, is recorded by its archive
  // and not by its executable.
  if (item.archive_sha256) entry.content_sha256 = item.archive_sha256;
  else if (item.executable_sha256) entry.content_sha256 = item.executable_sha256;
  else if (item.snapshot_sha256) entry.content_sha256 = item.snapshot_sha256;

  // Stops a skill from taking over an existing folder that this artifact's own row does not point
  // to, such as one holding a local skill of the same name.
  if (item.kind == "skill" && entry.status != "published" && entry.install_folder) {
    std::error_code error;
    // The error_code overload reports a failed lookup through error instead of throwing.
    const bool exists = fs::exists(*entry.install_folder, error);
    const bool owned = previous && previous->folder_path && same_local_path(*previous->folder_path, *entry.install_folder);
    if (exists && !error && !owned) return failure(kSkillFolderTaken, skill_folder_name(item), *entry.install_folder);
  }
  // Must come last, since decide reads previous, item and install_folder from the entry.
  entry.action = decide(entry);
  return entry;
}

}  // namespace

std::expected<void, std::string> safe_path_component(std::string_view text, std::string_view label) {
  const bool safe = !text.empty() && text.size() <= kMaxComponentBytes &&
                    text.find_first_of("/\\:") == std::string_view::npos && text != "." &&
                    text.find("..") == std::string_view::npos;
  if (!safe) return failure(kNotSafePathComponent, label);
  return {};
}

// Accepts slash-separated paths such as bin/tool.exe. It refuses /x, C:x, any backslash, a .. part
// at any position and a leading . part; a dot part further in, as in a/./b, passes.
std::expected<void, std::string> require_relative_path(std::string_view path) {
  const bool drive = path.size() >= 2 && path[1] == ':';
  if (path.empty() || path.starts_with('/') || drive || path.find('\\') != std::string_view::npos)
    return failure(kNotRelativePath);
  bool first = true;
  for (std::string_view rest = path;;) {
    const auto slash = rest.find('/');
    // Without a further slash the count is npos, so substr returns the whole rest as the last
    // part, which is tested before the loop ends.
    const auto part = rest.substr(0, slash);
    if (part == ".." || (first && part == ".")) return failure(kNotRelativePath);
    first = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

// The textual comparison comes first and also works for paths that do not exist. The second one
// resolves symbolic links and needs both paths on disk; if either lookup fails, the paths count as
// different.
bool same_local_path(const fs::path& a, const fs::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code ea;
  std::error_code eb;
  const auto ca = fs::canonical(a, ea);
  const auto cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

// Depends on the manifest id and version alone, so changed items under the same pair give the same
// key.
std::string manifest_key(const BackendArtifactManifestResponse& manifest) {
  return process_version_hash(manifest.manifest_id, manifest.manifest_version);
}

// The caller passes in the time, so the expiry and issue time checks use one clock reading.
std::expected<ReconcilePlan, std::string> build_reconcile_plan(std::string_view enterprise_id,
                                                               const BackendArtifactManifestResponse& manifest,
                                                               const std::vector<InstalledArtifactState>& installed,
                                                               const fs::path& data_folder,
                                                               std::chrono::system_clock::time_point now) {
  if (auto header = check_header(enterprise_id, manifest, now); !header) return std::unexpected(header.error());
  if (auto items = check_items(manifest); !items) return std::unexpected(items.error());

  // Holds pointers into installed, which must stay unchanged during the call. If two rows share an
  // artifact id, emplace keeps the first.
  std::unordered_map<std::string_view, const InstalledArtifactState*> by_id;
  for (const auto& row : installed) by_id.emplace(row.artifact_id, &row);
  const auto files_folder = managed_files_folder(data_folder);

  ReconcilePlan plan;
  std::unordered_set<std::string_view> manifest_ids;
  for (const auto& item : manifest.artifacts) {
    // Recorded before file access items are skipped, so a row with such an item's id is not
    // retired.
    manifest_ids.insert(item.id);
    if (item.kind == "file_access") continue;
    const auto found = by_id.find(item.id);
    auto entry = plan_artifact(item, found == by_id.end() ? nullptr : found->second, files_folder);
    if (!entry) return std::unexpected(std::move(entry.error()));
    plan.entries.push_back(std::move(*entry));
  }
  // Rows whose artifact the manifest no longer names are copied into the plan, so it does not
  // depend on the installed list afterwards.
  for (const auto& row : installed)
    if (!manifest_ids.contains(row.artifact_id)) plan.retired.push_back(row);

  auto policies = plan_policies(manifest, now);
  if (!policies) return std::unexpected(std::move(policies.error()));
  plan.policies = std::move(*policies);
  plan.manifest_key = manifest_key(manifest);
  return plan;
}

}  // namespace morvane::enterprise
