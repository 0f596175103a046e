/*
 * Describes the manifest data as plain structs, each paired with a json_record overload that ties
 * JSON keys to members. Reading goes in two stages: the body gives an envelope, and the envelope's
 * payload, once decoded and verified, gives the manifest with its items and their headers,
 * variables and files. Fallbacks appear both as member initialisers and as or_default values, and
 * the two must agree so that a record built in code equals one read from JSON with the keys left
 * out.
 */
#pragma once

// The signed manifest envelope, the manifest it carries and the artifact items
// the manifest lists, as the enterprise service sends them. Reading checks
// shapes only; what the values mean is checked by the planner. The desktop's
// stored copy of an item is written by manifest_json_text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/mcp_sandbox_policy.hpp"
#include "utils/json/enums.hpp"
#include "utils/json/raw_json.hpp"
#include "utils/json/record.hpp"

namespace morvane::enterprise {

// One file of an installed folder: the content-verification receipt entry.
struct EnterpriseInstalledFile {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  bool operator==(const EnterpriseInstalledFile&) const = default;
};

// The tag argument carries no data; its type selects the overload for this record, and the other
// json_record functions work the same way.
inline auto json_record(json::Of<EnterpriseInstalledFile>) {
  using F = EnterpriseInstalledFile;
  return json::record<F>("EnterpriseInstalledFile", json::field(&F::path, "path"),
                         json::field(&F::size_bytes, "size_bytes"), json::field(&F::sha256, "sha256"));
}

// Both texts are held as sent; nothing here expands the template.
struct EnterpriseArtifactHeader {
  std::string name;
  std::string value_template;
  bool operator==(const EnterpriseArtifactHeader&) const = default;
};

inline auto json_record(json::Of<EnterpriseArtifactHeader>) {
  using H = EnterpriseArtifactHeader;
  return json::record<H>("EnterpriseArtifactHeader", json::field(&H::name, "name"),
                         json::field(&H::value_template, "value_template"));
}

// `value` and `configured` are separate, so a variable can be reported as configured while
// carrying no value. That is the state of a configured secret after manifest_json_text.
struct EnterpriseArtifactVariable {
  std::string name;
  std::optional<std::string> value;
  // Decides what reaches the stored copy, since manifest_json_text clears the value only when this
  // is true. A missing key reads as false, and the value is then stored.
  bool secret = false;
  bool configured = false;
  bool operator==(const EnterpriseArtifactVariable&) const = default;
};

inline auto json_record(json::Of<EnterpriseArtifactVariable>) {
  using V = EnterpriseArtifactVariable;
  return json::record<V>("EnterpriseArtifactVariable", json::field(&V::name, "name"), json::field(&V::value, "value"),
                         json::field(&V::secret, "secret").or_default(false),
                         json::field(&V::configured, "configured").or_default(false));
}

// Used by the member initialiser and by json_record, so an item built in code and one read without
// the key get the same policy.
inline constexpr const char* kDefaultPublisherPolicy = "observe";

// One struct serves all kinds of artifact, and `kind` is plain text, so nothing here checks that
// the members filled in suit the kind. Optional members keep "not sent" apart from a sent empty
// text, false or zero.
struct EnterpriseArtifactManifestItem {
  std::optional<std::string> path;
  std::optional<std::string> path_kind;
  std::optional<bool> recursive;
  std::optional<json::FileAccessTier> tier;
  std::string id;
  std::string kind;
  std::string name;
  std::optional<std::string> skill_name;
  std::optional<std::string> description;
  std::string revision;
  std::optional<std::string> process_version;
  // This flag and autostart are on unless the manifest says otherwise, the reverse of managed and
  // locked at the end of the struct.
  bool enabled = true;
  bool autostart = true;
  std::optional<std::string> platform;
  std::optional<std::string> arch;
  std::optional<std::string> url;
  // For the list members, a missing key and an empty list read the same, so code that uses them
  // cannot tell which one was sent.
  std::vector<std::string> args;
  std::vector<EnterpriseArtifactHeader> headers;
  std::vector<EnterpriseArtifactVariable> variables;
  std::optional<mcp::McpSandboxPolicy> sandbox;
  std::optional<std::string> archive_sha256;
  std::optional<std::int64_t> archive_size_bytes;
  // Cleared by manifest_json_text, so an item read back from its stored copy has no address to
  // download from.
  std::optional<std::string> download_url;
  std::optional<std::string> executable_relative_path;
  std::optional<std::string> executable_sha256;
  std::optional<bool> authenticode_signed;
  std::string publisher_policy = kDefaultPublisherPolicy;
  std::vector<std::string> expected_publisher_spki_sha256;
  std::optional<std::string> publisher_verification;
  std::vector<EnterpriseInstalledFile> installed_files;
  std::optional<std::string> installed_content_sha256;
  std::optional<std::string> toml_relative_path;
  std::optional<std::string> toml_sha256;
  // Carried as raw JSON with no record type of its own, so the shape of the snapshot is not
  // described here; config_json is held the same way.
  std::optional<json::RawJson> snapshot_json;
  std::optional<std::string> snapshot_sha256;
  std::optional<std::string> snapshot_checksum_algorithm;
  std::optional<std::string> published_at;
  std::optional<std::string> provider;
  std::optional<std::string> protocol;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::string> api_version;
  std::optional<std::string> auth_kind;
  std::optional<json::RawJson> config_json;
  // Removed by manifest_json_text but written out by serialize_manifest_item, so the latter's text
  // must not be used as the stored copy.
  std::optional<std::string> api_key;
  std::optional<std::string> credential_expires_at;
  bool managed = false;
  bool locked = false;
};

// Keep this list in step with the struct: a member left out is neither read nor written. The order
// matters as well, because it sets the key order of the output and the place of each value in the
// positional form.
inline auto json_record(json::Of<EnterpriseArtifactManifestItem>) {
  using I = EnterpriseArtifactManifestItem;
  using json::field;
  return json::record<I>(
      "EnterpriseArtifactManifestItem", field(&I::path, "path"), field(&I::path_kind, "path_kind"),
      field(&I::recursive, "recursive"), field(&I::tier, "tier"), field(&I::id, "id"), field(&I::kind, "kind"),
      field(&I::name, "name"), field(&I::skill_name, "skill_name"), field(&I::description, "description"),
      field(&I::revision, "revision"), field(&I::process_version, "process_version"),
      field(&I::enabled, "enabled").or_default(true), field(&I::autostart, "autostart").or_default(true),
      field(&I::platform, "platform"), field(&I::arch, "arch"), field(&I::url, "url"),
      field(&I::args, "args").or_default(), field(&I::headers, "headers").or_default(),
      field(&I::variables, "variables").or_default(), field(&I::sandbox, "sandbox"),
      field(&I::archive_sha256, "archive_sha256"), field(&I::archive_size_bytes, "archive_size_bytes"),
      field(&I::download_url, "download_url"), field(&I::executable_relative_path, "executable_relative_path"),
      field(&I::executable_sha256, "executable_sha256"), field(&I::authenticode_signed, "authenticode_signed"),
      field(&I::publisher_policy, "publisher_policy").or_default(std::string(kDefaultPublisherPolicy)),
      field(&I::expected_publisher_spki_sha256, "expected_publisher_spki_sha256").or_default(),
      field(&I::publisher_verification, "publisher_verification"),
      field(&I::installed_files, "installed_files").or_default(),
      field(&I::installed_content_sha256, "installed_content_sha256"),
      field(&I::toml_relative_path, "toml_relative_path"), field(&I::toml_sha256, "toml_sha256"),
      field(&I::snapshot_json, "snapshot_json"), field(&I::snapshot_sha256, "snapshot_sha256"),
      field(&I::snapshot_checksum_algorithm, "snapshot_checksum_algorithm"),
      field(&I::published_at, "published_at"), field(&I::provider, "provider"), field(&I::protocol, "protocol"),
      field(&I::base_url, "base_url"), field(&I::model, "model"), field(&I::api_version, "api_version"),
      field(&I::auth_kind, "auth_kind"), field(&I::config_json, "config_json"), field(&I::api_key, "api_key"),
      field(&I::credential_expires_at, "credential_expires_at"), field(&I::managed, "managed").or_default(false),
      field(&I::locked, "locked").or_default(false));
}

// The envelope; an absent key reads as the empty text.
struct BackendSignedArtifactManifestResponse {
  // Defaulting to empty lets a body without this key still parse, so verify_signed_manifest can
  // answer with its own error for unsigned manifests instead of a parse error.
  std::string contract_version;
  std::string algorithm;
  // Compared with the result of signing_key_id, so it must have the form "ed25519-" followed by 16
  // lower-case hex digits.
  std::string key_id;
  // The manifest's JSON in URL-safe base64 without padding. The signature covers the decoded
  // bytes, not this text.
  std::string payload;
  // In the same encoding as the payload; it must decode to exactly 64 bytes, the length of an
  // Ed25519 signature.
  std::string signature;
};

inline auto json_record(json::Of<BackendSignedArtifactManifestResponse>) {
  using E = BackendSignedArtifactManifestResponse;
  return json::record<E>("BackendSignedArtifactManifestResponse",
                         json::field(&E::contract_version, "contract_version").or_default(),
                         json::field(&E::algorithm, "algorithm").or_default(),
                         json::field(&E::key_id, "key_id").or_default(),
                         json::field(&E::payload, "payload").or_default(),
                         json::field(&E::signature, "signature").or_default());
}

struct BackendArtifactManifestResponse {
  // Empty when the manifest does not state a version, which is distinct from a stated 0.
  std::optional<std::uint32_t> file_access_policy_version;
  std::string manifest_id;
  // validate_manifest_header refuses 0, so the lowest usable version is 1.
  std::uint64_t manifest_version = 0;
  std::string enterprise_id;
  std::string member_id;
  // Times stay as the text that was sent; reading does not turn them into clock values.
  std::string issued_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> role;
  std::vector<std::string> permissions;
  std::vector<EnterpriseArtifactManifestItem> artifacts;
};

inline auto json_record(json::Of<BackendArtifactManifestResponse>) {
  using M = BackendArtifactManifestResponse;
  return json::record<M>("BackendArtifactManifestResponse",
                         json::field(&M::file_access_policy_version, "file_access_policy_version"),
                         json::field(&M::manifest_id, "manifest_id"),
                         json::field(&M::manifest_version, "manifest_version"),
                         json::field(&M::enterprise_id, "enterprise_id"), json::field(&M::member_id, "member_id"),
                         json::field(&M::issued_at, "issued_at"), json::field(&M::expires_at, "expires_at"),
                         json::field(&M::role, "role"), json::field(&M::permissions, "permissions").or_default(),
                         json::field(&M::artifacts, "artifacts").or_default());
}

// Yields only the envelope; its payload is still encoded and unverified until it has passed
// through verify_signed_manifest.
std::expected<BackendSignedArtifactManifestResponse, std::string> parse_signed_manifest_response(
    std::string_view body);
// Expects the decoded payload, not the envelope's text. verify_signed_manifest calls it only once
// the signature has matched.
std::expected<BackendArtifactManifestResponse, std::string> parse_manifest_response(std::string_view payload);

// One item from its JSON text (object or positional form).
std::expected<EnterpriseArtifactManifestItem, std::string> deserialize_manifest_item(std::string_view text);
// All 48 keys in declaration order, compact.
std::string serialize_manifest_item(const EnterpriseArtifactManifestItem& item);
// The stored copy: the item without its API key, download address and the
// values of secret variables.
std::string manifest_json_text(const EnterpriseArtifactManifestItem& item);

}  // namespace morvane::enterprise
