/*
 * Builds the settings that hold before anything is saved, and turns a stored endpoint back into
 * save input, so that a save of another section can propose the endpoints unchanged.
 */
#include "settings/settings_snapshot.hpp"

namespace morvane::settings {

SettingsSnapshot default_settings_snapshot() {
  SettingsSnapshot snapshot;
  snapshot.tool_policy = default_tool_policy_settings();
  snapshot.document_tools = default_document_tool_settings();
  return snapshot;
}

model::ModelEndpointUpsert endpoint_upsert_from_record(const ModelEndpointRecord& record) {
  // The timestamps, `api_key` and `api_key_configured` are not copied. A field added to both types
  // must be added here too, or its stored value is missing from the upsert.
  model::ModelEndpointUpsert upsert;
  upsert.id = record.id;
  upsert.name = record.name;
  upsert.provider = record.provider;
  upsert.protocol = record.protocol;
  upsert.base_url = record.base_url;
  upsert.model = record.model;
  upsert.api_version = record.api_version;
  upsert.auth_kind = record.auth_kind;
  upsert.config_json = record.config_json;
  upsert.enabled = record.enabled;
  upsert.managed_by = record.managed_by;
  upsert.managed_resource_id = record.managed_resource_id;
  upsert.locked = record.locked;
  return upsert;
}

}  // namespace morvane::settings
