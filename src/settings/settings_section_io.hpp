/*
 * Carries one settings section at a time between the page and the section saves. An `Upsert` goes
 * into the matching `save_*_section` call and the `Result` of the same section comes back. Each
 * input pairs the section's complete new content with the revision the caller expects, and each
 * result pairs the content with its revision. The `json_record` overloads differ only in their
 * `json::Of` tag and fix the camelCase keys the page uses.
 */
#pragma once

// The section save inputs the page sends and the replies it receives.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "file_access/file_access_grant_record.hpp"
#include "settings/endpoint/model_endpoint_records.hpp"
#include "settings/settings_save_request.hpp"
#include "settings/settings_snapshot.hpp"
#include "utils/json/record.hpp"

namespace morvane::settings {

// The list is the section's whole content, not a set of changes, because the save replaces the
// section. An endpoint left out of `model_endpoints` is therefore not part of what is proposed.
struct ModelSettingsSectionUpsert {
  // A section never saved is at revision 0, so the default fits a first save.
  std::uint64_t expected_revision = 0;
  std::optional<std::string> active_model_endpoint_id;
  std::vector<model::ModelEndpointUpsert> model_endpoints;
};

inline auto json_record(json::Of<ModelSettingsSectionUpsert>) {
  using R = ModelSettingsSectionUpsert;
  // The key texts are the contract with the page and are given apart from the members, so a member
  // can be renamed here without changing the JSON.
  return json::record<R>("ModelSettingsSectionUpsert", json::field(&R::expected_revision, "expectedRevision"),
                         json::field(&R::active_model_endpoint_id, "activeModelEndpointId"),
                         json::field(&R::model_endpoints, "modelEndpoints"));
}

// Replaces the complete grant list, so unchanged grants have to be sent again along with the new
// ones.
struct FileAccessSectionUpsert {
  std::uint64_t expected_revision = 0;
  std::vector<FileAccessGrantUpsert> file_access_grants;
};

inline auto json_record(json::Of<FileAccessSectionUpsert>) {
  using R = FileAccessSectionUpsert;
  return json::record<R>("FileAccessSectionUpsert", json::field(&R::expected_revision, "expectedRevision"),
                         json::field(&R::file_access_grants, "fileAccessGrants"));
}

// The nested record marks its budget and its three lists with `or_default`, while
// `expected_revision` has no such mark here.
struct ToolPolicySectionUpsert {
  std::uint64_t expected_revision = 0;
  ToolPolicySettingsRecord tool_policy;
};

inline auto json_record(json::Of<ToolPolicySectionUpsert>) {
  using R = ToolPolicySectionUpsert;
  return json::record<R>("ToolPolicySectionUpsert", json::field(&R::expected_revision, "expectedRevision"),
                         json::field(&R::tool_policy, "toolPolicy"));
}

// Input and result share `DocumentToolSettingsRecord`, so a change to that record changes both
// directions at once. Endpoints and grants use separate types for the two directions.
struct DocumentToolsSectionUpsert {
  std::uint64_t expected_revision = 0;
  DocumentToolSettingsRecord document_tools;
};

inline auto json_record(json::Of<DocumentToolsSectionUpsert>) {
  using R = DocumentToolsSectionUpsert;
  return json::record<R>("DocumentToolsSectionUpsert", json::field(&R::expected_revision, "expectedRevision"),
                         json::field(&R::document_tools, "documentTools"));
}

// Holds stored records rather than upserts, so the reply has the timestamps and
// `apiKeyConfigured`, but no key, since the record's own `json_record` omits it.
struct ModelSettingsSectionResult {
  std::uint64_t revision = 0;
  std::optional<std::string> active_model_endpoint_id;
  std::vector<ModelEndpointRecord> model_endpoints;
};

inline auto json_record(json::Of<ModelSettingsSectionResult>) {
  using R = ModelSettingsSectionResult;
  return json::record<R>("ModelSettingsSectionResult", json::field(&R::revision, "revision"),
                         json::field(&R::active_model_endpoint_id, "activeModelEndpointId"),
                         json::field(&R::model_endpoints, "modelEndpoints"));
}

// The content keys equal those of `SettingsSnapshot`, while the revision stands at the top level
// instead of under `sectionRevisions`.
struct FileAccessSectionResult {
  std::optional<std::string> file_access_policy_status;
  std::uint64_t revision = 0;
  std::vector<file_access::FileAccessGrantRecord> file_access_grants;
};

inline auto json_record(json::Of<FileAccessSectionResult>) {
  using R = FileAccessSectionResult;
  return json::record<R>("FileAccessSectionResult",
                         json::field(&R::file_access_policy_status, "fileAccessPolicyStatus"),
                         json::field(&R::revision, "revision"), json::field(&R::file_access_grants, "fileAccessGrants"));
}

struct ToolPolicySectionResult {
  std::uint64_t revision = 0;
  ToolPolicySettingsRecord tool_policy;
};

inline auto json_record(json::Of<ToolPolicySectionResult>) {
  using R = ToolPolicySectionResult;
  return json::record<R>("ToolPolicySectionResult", json::field(&R::revision, "revision"),
                         json::field(&R::tool_policy, "toolPolicy"));
}

struct DocumentToolsSectionResult {
  std::uint64_t revision = 0;
  DocumentToolSettingsRecord document_tools;
};

inline auto json_record(json::Of<DocumentToolsSectionResult>) {
  using R = DocumentToolsSectionResult;
  return json::record<R>("DocumentToolsSectionResult", json::field(&R::revision, "revision"),
                         json::field(&R::document_tools, "documentTools"));
}

}  // namespace morvane::settings
