/*
 * Turns a save request into a normalised payload and a list of API key changes, stopping at the
 * first error. The budget is checked first, then endpoints, grants, the active endpoint, the
 * policy id lists and the document tools. Grant paths are resolved on disk, so the outcome depends
 * on what exists at the time of the call. The authentication check is a separate step on the
 * finished payload.
 */
#include "settings/detail/settings_validation.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "file_access/policy_path.hpp"
#include "file_access/enterprise_file_access_policy_storage.hpp"
#include "file_access/file_access_settings.hpp"
#include "settings/detail/settings_checks.hpp"
#include "utils/text.hpp"

namespace morvane::settings {
namespace {

std::expected<FileAccessGrantEntry, std::string> validate_grant(const FileAccessGrantUpsert& grant) {
  if (grant.id && (*grant.id == file_access::kBuiltinFilesGrantId || grant.id->starts_with(file_access::kEnterpriseGrantIdPrefix)))
    return std::unexpected(std::string(kBuiltInGrantReadOnly));
  // A missing or blank kind means "folder", and " File " is accepted as "file".
  const std::string kind = ascii_lower(trimmed_optional_text(grant.kind).value_or("folder"));
  if (kind != "file" && kind != "folder") return std::unexpected(std::string(kGrantKindInvalid));
  const auto path = trimmed_text(grant.path);
  if (!path) return std::unexpected(std::string(kGrantPathRequired));
  // The file system would read the path only up to a NUL and take the rest
  // for another place, so such a path never reaches resolution.
  if (contains_control_character(*path)) return std::unexpected(file_access::policy_path_error());

  std::error_code ec;
  // Resolution needs an existing path and follows symbolic links. The error code overload reports
  // a failure as a value instead of throwing.
  const std::filesystem::path resolved = std::filesystem::canonical(*path, ec);
  if (ec) return std::unexpected(fmt::format(kGrantPathUnresolved, *path, ec.message()));
  if (kind == "folder" && !std::filesystem::is_directory(resolved, ec))
    return std::unexpected(fmt::format(kGrantFolderMissing, *path));
  if (kind == "file" && !std::filesystem::is_regular_file(resolved, ec))
    return std::unexpected(fmt::format(kGrantFileMissing, *path));

  FileAccessGrantEntry entry;
  // The comparison key identifies the grant in the duplicate check and in storage; the display
  // path is kept for texts shown to people.
  entry.path = file_access::path_compare_key(resolved);
  entry.display_path = file_access::strip_verbatim_prefix(resolved);
  entry.kind = kind;
  entry.id = trimmed_optional_text(grant.id);
  // A file grant is stored as not recursive even if the request asks for it.
  entry.recursive = kind == "folder" && grant.recursive;
  entry.tier = grant.tier;
  return entry;
}

}  // namespace

std::expected<ValidatedSettings, std::string> validate_settings_payload(SettingsSaveRequest request) {
  ValidatedSettings out;
  SettingsPayload& payload = out.payload;
  payload.tool_policy = std::move(request.tool_policy);
  if (auto budget = check_model_budget(payload.tool_policy.model_budget); !budget)
    return std::unexpected(budget.error());

  for (std::size_t position = 0; position < request.model_endpoints.size(); ++position) {
    auto normalized = normalize_model_endpoint(request.model_endpoints[position], position);
    if (!normalized) return std::unexpected(normalized.error());
    const auto& id = normalized->entry.id;
    // Entries without an id are not duplicates of each other, since storage gives each one a new
    // id.
    if (id && std::any_of(payload.model_endpoints.begin(), payload.model_endpoints.end(),
                          [&](const ModelEndpointEntry& earlier) { return earlier.id == id; }))
      return std::unexpected(fmt::format(kEndpointDuplicated, *id));
    payload.model_endpoints.push_back(std::move(normalized->entry));
    // Each accepted endpoint adds one element to both vectors, so they stay aligned by index.
    out.key_changes.push_back(std::move(normalized->key_change));
  }

  for (const FileAccessGrantUpsert& grant : request.file_access_grants) {
    auto entry = validate_grant(grant);
    if (!entry) return std::unexpected(entry.error());
    // Paths are compared after resolution, so a link and its target in one request count as the
    // same grant.
    if (std::any_of(payload.file_access_grants.begin(), payload.file_access_grants.end(),
                    [&](const FileAccessGrantEntry& earlier) { return earlier.path == entry->path; }))
      return std::unexpected(fmt::format(kGrantDuplicated, entry->display_path));
    payload.file_access_grants.push_back(std::move(*entry));
  }

  auto active = trimmed_optional_text(request.active_model_endpoint_id);
  // An active id that matches no endpoint in the request is dropped, not rejected.
  if (active && std::none_of(payload.model_endpoints.begin(), payload.model_endpoints.end(),
                             [&](const ModelEndpointEntry& e) { return e.id == active; }))
    active.reset();
  payload.active_model_endpoint_id = std::move(active);

  payload.tool_policy.load_from_start_ids = normalize_id_list(payload.tool_policy.load_from_start_ids);
  payload.tool_policy.auto_allow_write_ids = normalize_id_list(payload.tool_policy.auto_allow_write_ids);
  payload.tool_policy.auto_allow_destructive_ids = normalize_id_list(payload.tool_policy.auto_allow_destructive_ids);

  payload.document_tools = std::move(request.document_tools);
  if (auto tools = normalize_document_tools(payload.document_tools); !tools) return std::unexpected(tools.error());
  return out;
}

// Expects the payload built by `validate_settings_payload`, as it compares normalised endpoints
// with the active id left there.
std::expected<void, std::string> validate_model_endpoint_auth(const SettingsPayload& payload) {
  return check_endpoint_auth(payload.model_endpoints, payload.active_model_endpoint_id);
}

}  // namespace morvane::settings
