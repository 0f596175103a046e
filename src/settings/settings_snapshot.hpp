/*
 * Defines the settings as they are read back: endpoints, file grants, tool policy and document
 * tools in one `SettingsSnapshot`, with a revision for each section. The `json_record` overloads
 * decide what of this reaches JSON, and an endpoint's key is held in memory but has no JSON field.
 * `default_settings_snapshot` gives the starting state, and `endpoint_upsert_from_record` leads
 * from a stored endpoint back to save input.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "file_access/file_access_grant_record.hpp"
#include "settings/endpoint/model_endpoint_records.hpp"
#include "settings/document_tool_settings.hpp"
#include "settings/tool_policy_settings.hpp"
#include "utils/json/record.hpp"

namespace morvane::settings {

// One stored model endpoint. The key itself is never written out; only
// whether one is stored.
struct ModelEndpointRecord {
  std::string id;
  std::string name;
  std::string provider;
  std::string protocol;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::string> api_version;
  std::string auth_kind;
  // JSON kept as text, so this type neither parses nor checks it.
  std::string config_json;
  bool enabled = true;
  std::optional<std::string> managed_by;
  std::optional<std::string> managed_resource_id;
  bool locked = false;
  std::string created_at;
  std::string updated_at;
  // For use inside the program only; the page learns of a key through `api_key_configured`.
  std::optional<std::string> api_key;
  // A plain field, not computed from `api_key`: whoever fills the record has to set both
  // consistently.
  bool api_key_configured = false;

  // Compares every member, including `api_key` and the timestamps, so two records that differ only
  // in `updated_at` are unequal.
  friend bool operator==(const ModelEndpointRecord&, const ModelEndpointRecord&) = default;
};

inline auto json_record(json::Of<ModelEndpointRecord>) {
  using R = ModelEndpointRecord;
  // `api_key` is missing from this list, and that alone keeps the key out of the JSON. Adding a
  // field for it would send the key wherever a snapshot or a model section result is written.
  return json::record<R>(
      "ModelEndpointRecord", json::field(&R::id, "id"), json::field(&R::name, "name"),
      json::field(&R::provider, "provider"), json::field(&R::protocol, "protocol"),
      json::field(&R::base_url, "baseUrl"), json::field(&R::model, "model"),
      json::field(&R::api_version, "apiVersion"), json::field(&R::auth_kind, "authKind"),
      json::field(&R::config_json, "configJson"), json::field(&R::enabled, "enabled"),
      json::field(&R::managed_by, "managedBy"), json::field(&R::managed_resource_id, "managedResourceId"),
      json::field(&R::locked, "locked"), json::field(&R::api_key_configured, "apiKeyConfigured"),
      json::field(&R::created_at, "createdAt"), json::field(&R::updated_at, "updatedAt"));
}

// The revision of each section; a section never saved is at 0.
struct SectionRevisions {
  // Counted per section, so a save is checked against its own section's number. With models at 3
  // and file access at 1, a file access save expects 1.
  std::uint64_t models = 0;
  std::uint64_t file_access = 0;
  std::uint64_t tool_policy = 0;
  std::uint64_t document_tools = 0;

  friend bool operator==(const SectionRevisions&, const SectionRevisions&) = default;
};

inline auto json_record(json::Of<SectionRevisions>) {
  // The record name differs from the C++ type name, and the keys are camelCase, unlike the stored
  // names of `section_name`: `fileAccess` here, `file_access` there.
  return json::record<SectionRevisions>(
      "SettingsSectionRevisions", json::field(&SectionRevisions::models, "models"),
      json::field(&SectionRevisions::file_access, "fileAccess"),
      json::field(&SectionRevisions::tool_policy, "toolPolicy"),
      json::field(&SectionRevisions::document_tools, "documentTools"));
}

// The stored settings as every consumer sees them.
struct SettingsSnapshot {
  // Also returned by a file access save, under the same key.
  std::optional<std::string> file_access_policy_status;
  std::optional<std::string> active_model_endpoint_id;
  std::vector<ModelEndpointRecord> model_endpoints;
  std::vector<file_access::FileAccessGrantRecord> file_access_grants;
  ToolPolicySettingsRecord tool_policy;
  DocumentToolSettingsRecord document_tools;
  // The source of the `expected_revision` that a later section save has to send.
  SectionRevisions section_revisions;
  std::optional<std::string> updated_at;
};

inline auto json_record(json::Of<SettingsSnapshot>) {
  using R = SettingsSnapshot;
  // Known as `SettingsRecord` in JSON terms, not by the C++ name.
  return json::record<R>("SettingsRecord", json::field(&R::file_access_policy_status, "fileAccessPolicyStatus"),
                         json::field(&R::active_model_endpoint_id, "activeModelEndpointId"),
                         json::field(&R::model_endpoints, "modelEndpoints"),
                         json::field(&R::file_access_grants, "fileAccessGrants"),
                         json::field(&R::tool_policy, "toolPolicy"), json::field(&R::document_tools, "documentTools"),
                         json::field(&R::section_revisions, "sectionRevisions"),
                         json::field(&R::updated_at, "updatedAt"));
}

// No endpoints, no grants, the default tool policy and document tools, all
// revisions 0.
SettingsSnapshot default_settings_snapshot();

// The stored endpoint as an upsert that leaves its stored key alone.
model::ModelEndpointUpsert endpoint_upsert_from_record(const ModelEndpointRecord& record);

}  // namespace morvane::settings
