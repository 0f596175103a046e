/*
 * Converts manifest records to and from JSON text through the json_record descriptions in the
 * header, and strips credentials from the copy meant for storage.
 */
#include "enterprise/manifest_records.hpp"

#include "utils/json/codec.hpp"

namespace morvane::enterprise {

std::expected<BackendSignedArtifactManifestResponse, std::string> parse_signed_manifest_response(
    std::string_view body) {
  return json::from_json_text<BackendSignedArtifactManifestResponse>(body);
}

std::expected<BackendArtifactManifestResponse, std::string> parse_manifest_response(std::string_view payload) {
  return json::from_json_text<BackendArtifactManifestResponse>(payload);
}

std::expected<EnterpriseArtifactManifestItem, std::string> deserialize_manifest_item(std::string_view text) {
  return json::from_json_text<EnterpriseArtifactManifestItem>(text);
}

std::string serialize_manifest_item(const EnterpriseArtifactManifestItem& item) { return json::to_json_text(item); }

std::string manifest_json_text(const EnterpriseArtifactManifestItem& item) {
  // Stripping a copy leaves the caller's item with its credentials still usable. A secret variable
  // keeps its name and its configured flag and loses only the value; other variables stay whole.
  EnterpriseArtifactManifestItem copy = item;
  copy.api_key.reset();
  copy.download_url.reset();
  for (auto& variable : copy.variables)
    if (variable.secret) variable.value.reset();
  return serialize_manifest_item(copy);
}

}  // namespace morvane::enterprise
