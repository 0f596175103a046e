/*
 * Saves one settings section at a time while treating the settings as a whole. Each section
 * function loads the stored settings, turns them into a full save request, replaces its own part
 * and hands the request to save_settings. That function validates the request, writes the section
 * with the expected revision, brings the endpoints' secrets in line and reloads the settings for
 * the reply. The order matters: checks come before the first write, and secrets change after the
 * database write, since a key change may need an endpoint id from its result.
 */
#include "settings/settings_save.hpp"

#include <fmt/format.h>

#include "db/db_facade.hpp"
#include "settings/endpoint/model_endpoint_options.hpp"
#include "settings/settings_load.hpp"
#include "settings/detail/settings_storage.hpp"
#include "settings/detail/settings_validation.hpp"
#include "utils/log.hpp"

namespace morvane::settings {
namespace {

// Copies the fields one by one, so a field added to FileAccessGrantUpsert must be added here too,
// or saving another section would build its request without it.
FileAccessGrantUpsert grant_upsert_from_record(const file_access::FileAccessGrantRecord& record) {
  FileAccessGrantUpsert upsert;
  upsert.id = record.id;
  upsert.path = record.path;
  upsert.display_path = record.display_path;
  upsert.kind = record.kind;
  upsert.recursive = record.recursive;
  upsert.tier = record.tier;
  return upsert;
}

// The stored settings as a save request, before one section is replaced.
SettingsSaveRequest stored_request(const SettingsSnapshot& snapshot) {
  // Sections that are not being saved still go through validation in save_settings, so they are
  // filled from the stored values rather than left empty.
  SettingsSaveRequest request;
  for (const ModelEndpointRecord& endpoint : snapshot.model_endpoints)
    request.model_endpoints.push_back(endpoint_upsert_from_record(endpoint));
  for (const auto& grant : snapshot.file_access_grants) request.file_access_grants.push_back(grant_upsert_from_record(grant));
  request.tool_policy = snapshot.tool_policy;
  request.document_tools = snapshot.document_tools;
  request.active_model_endpoint_id = snapshot.active_model_endpoint_id;
  return request;
}

// The stored settings a section save starts from. Reading them is no use of
// the endpoints' keys: a save that is then refused writes nothing at all.
std::expected<SettingsSnapshot, std::string> stored_settings(const SettingsRepository& repository) {
  return load_settings(repository, secrets::SecretUse::uncounted);
}

// Secrets of endpoints that are gone, left behind when their deletion failed
// during an earlier save. Best effort: a failure here is logged and retried
// on the next models save.
void sweep_orphaned_endpoint_secrets(const SettingsRepository& repository) {
  auto owners = db::db_read(repository.db, kOpSettingsOrphanedSecrets, kSettingsCorrelationId,
                            [](db::Transaction& tx) { return list_orphaned_endpoint_secret_owners(tx); });
  if (!owners) {
    log_line("settings", fmt::format("orphaned endpoint secrets not listed: {}", owners.error()));
    return;
  }
  // One owner that cannot be deleted does not stop the others.
  for (const std::string& owner : *owners) {
    if (auto deleted = secrets::secret_delete_owner(repository.secrets, kEndpointSecretOwnerType, owner); !deleted)
      log_line("settings", fmt::format("orphaned secrets of endpoint {} not deleted: {}", owner, deleted.error()));
  }
}

std::expected<void, std::string> apply_key_change(const SettingsRepository& repository,
                                                  const EndpointKeyChange& change,
                                                  const SettingsSectionSaveResult& stored) {
  std::string endpoint_id;
  // A change names its endpoint by id or by its place in stored.endpoint_ids. With three stored
  // ids, position 2 takes endpoint_ids[2], while position 3 lies past the end and changes nothing.
  if (change.endpoint_id) {
    endpoint_id = *change.endpoint_id;
  } else if (change.position < stored.endpoint_ids.size()) {
    endpoint_id = stored.endpoint_ids[change.position];
  } else {
    return {};
  }
  switch (change.change) {
    case EndpointKeyChange::Kind::keep: return {};
    case EndpointKeyChange::Kind::remove:
      return secrets::secret_delete(repository.secrets, endpoint_api_key_ref(endpoint_id));
    case EndpointKeyChange::Kind::store: {
      auto stored_id = secrets::secret_upsert(repository.secrets, endpoint_api_key_ref(endpoint_id), change.key);
      if (!stored_id) return std::unexpected(stored_id.error());
      return {};
    }
  }
  return {};
}

}  // namespace

std::expected<SavedSettings, std::string> save_settings(const SettingsRepository& repository,
                                                        SettingsSection section, std::uint64_t expected_revision,
                                                        SettingsSaveRequest request) {
  // The request is moved away here; the steps below work from the validated payload and its key
  // changes.
  auto validated = validate_settings_payload(std::move(request));
  if (!validated) return std::unexpected(validated.error());
  if (auto auth = validate_model_endpoint_auth(validated->payload); !auth) return std::unexpected(auth.error());
  // The default budget belongs to the tool policy, so a change there may make an endpoint's config
  // invalid just as a change to the endpoint may. Both sections therefore check the configs of all
  // endpoints in the payload.
  if (section == SettingsSection::models || section == SettingsSection::tool_policy) {
    const auto& budget = validated->payload.tool_policy.model_budget;
    for (const ModelEndpointEntry& endpoint : validated->payload.model_endpoints) {
      auto config = model::parse_model_endpoint_config(budget, endpoint.provider, endpoint.model.value_or(""),
                                                       endpoint.config_json);
      if (!config)
        return std::unexpected(fmt::format(kEndpointConfigInvalid, endpoint.name, config.error()));
    }
  }
  // From here on the section is stored under its new revision, and an error returned by a later
  // step does not undo that.
  auto stored = save_settings_section(repository.db, section, expected_revision, validated->payload);
  if (!stored) return std::unexpected(stored.error());
  // A failure here is returned to the caller, and the secrets left over are picked up by the sweep
  // of a later models save.
  for (const std::string& removed : stored->removed_endpoint_ids) {
    if (auto deleted = secrets::secret_delete_owner(repository.secrets, kEndpointSecretOwnerType, removed); !deleted)
      return std::unexpected(deleted.error());
  }
  if (section == SettingsSection::models) sweep_orphaned_endpoint_secrets(repository);
  // Applied in order up to the first failure; changes before it stay applied.
  for (const EndpointKeyChange& change : validated->key_changes) {
    if (auto applied = apply_key_change(repository, change, *stored); !applied) return std::unexpected(applied.error());
  }
  // A counted load: the reply carries the keys now in the store, and their use is stamped.
  auto reloaded = load_settings(repository);
  if (!reloaded) return std::unexpected(reloaded.error());
  return SavedSettings{std::move(*reloaded), stored->revision};
}

std::expected<ModelSettingsSectionResult, std::string> save_model_settings_section(
    const SettingsRepository& repository, ModelSettingsSectionUpsert input) {
  auto snapshot = stored_settings(repository);
  if (!snapshot) return std::unexpected(snapshot.error());
  SettingsSaveRequest request = stored_request(*snapshot);
  request.model_endpoints = std::move(input.model_endpoints);
  request.active_model_endpoint_id = std::move(input.active_model_endpoint_id);
  auto saved = save_settings(repository, SettingsSection::models, input.expected_revision, std::move(request));
  if (!saved) return std::unexpected(saved.error());
  // Answers from the reloaded snapshot, so the caller sees what was stored and not what it sent.
  return ModelSettingsSectionResult{saved->revision, std::move(saved->snapshot.active_model_endpoint_id),
                                    std::move(saved->snapshot.model_endpoints)};
}

std::expected<FileAccessSectionResult, std::string> save_file_access_section(const SettingsRepository& repository,
                                                                             FileAccessSectionUpsert input) {
  auto snapshot = stored_settings(repository);
  if (!snapshot) return std::unexpected(snapshot.error());
  SettingsSaveRequest request = stored_request(*snapshot);
  request.file_access_grants = std::move(input.file_access_grants);
  auto saved = save_settings(repository, SettingsSection::file_access, input.expected_revision, std::move(request));
  if (!saved) return std::unexpected(saved.error());
  // These are the stored grants alone; save_file_access_settings_view replaces them with the full
  // list and adds the policy status.
  return FileAccessSectionResult{std::nullopt, saved->revision, std::move(saved->snapshot.file_access_grants)};
}

std::expected<ToolPolicySectionResult, std::string> save_tool_policy_section(const SettingsRepository& repository,
                                                                             ToolPolicySectionUpsert input) {
  auto snapshot = stored_settings(repository);
  if (!snapshot) return std::unexpected(snapshot.error());
  SettingsSaveRequest request = stored_request(*snapshot);
  request.tool_policy = std::move(input.tool_policy);
  // Saving this section runs the config check against the new budget, so an endpoint whose config
  // no longer fits refuses the save before anything is written.
  auto saved = save_settings(repository, SettingsSection::tool_policy, input.expected_revision, std::move(request));
  if (!saved) return std::unexpected(saved.error());
  return ToolPolicySectionResult{saved->revision, std::move(saved->snapshot.tool_policy)};
}

std::expected<DocumentToolsSectionResult, std::string> save_document_tools_section(
    const SettingsRepository& repository, DocumentToolsSectionUpsert input) {
  auto snapshot = stored_settings(repository);
  if (!snapshot) return std::unexpected(snapshot.error());
  SettingsSaveRequest request = stored_request(*snapshot);
  request.document_tools = std::move(input.document_tools);
  // Needs neither the endpoint config check nor the sweep, which save_settings ties to other
  // sections.
  auto saved =
      save_settings(repository, SettingsSection::document_tools, input.expected_revision, std::move(request));
  if (!saved) return std::unexpected(saved.error());
  return DocumentToolsSectionResult{saved->revision, std::move(saved->snapshot.document_tools)};
}

}  // namespace morvane::settings
