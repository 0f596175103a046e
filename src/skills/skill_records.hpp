/*
 * Plain data types for skills and their resource files, each described to the JSON layer by a
 * json_record overload that pairs member pointers with camelCase keys. The structs hold no logic:
 * the limits, defaults and checks on the resource inputs are applied by the SkillService methods
 * that take them. A struct and its overload are edited together, since a member that is not listed
 * in the overload is not part of the described record. SkillResourceEntry is the exception in
 * layout: it is declared beside the folder walk, and only its JSON form is given here.
 */
#pragma once

// The skill records the page and the engine read, and the inputs of the
// skill commands, with their JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "skills/skill_paths.hpp"
#include "utils/json/record.hpp"

namespace morvane::skills {

// The full form of one skill, with its texts and the resource names themselves; SkillSummary
// carries a count in place of the names and leaves the texts out.
struct SkillRecord {
  std::string id;
  std::string name;
  std::string description;
  std::string metadata_yaml;
  std::string body;
  std::string content;
  std::string skill_dir;
  bool enabled = true;
  bool managed = false;
  std::optional<std::string> managed_by;
  std::optional<std::string> managed_resource_id;
  std::optional<std::string> revision;
  std::optional<std::string> sync_status;
  std::optional<std::string> last_sync_error;
  std::string content_sha256;
  std::vector<std::string> diagnostics;
  std::vector<std::string> resources;
};

struct SkillSummary {
  std::string id;
  std::string name;
  std::string description;
  std::string path;
  std::string skill_dir;
  bool enabled = true;
  bool managed = false;
  std::optional<std::string> managed_by;
  std::optional<std::string> managed_resource_id;
  std::optional<std::string> revision;
  std::optional<std::string> sync_status;
  std::optional<std::string> last_sync_error;
  std::uint64_t resource_count = 0;
  std::string content_sha256;
  std::vector<std::string> diagnostics;
  // Listed with its error but never served to a run (not in the JSON).
  bool blocked = false;
};

// The result of reading a resource as text. The digest is taken over the file on disk, so a client
// can hold it and send it as `expected_sha256` when it writes the same path back.
struct SkillResourceText {
  std::string path;
  std::string content;
  std::string sha256;
};

struct SkillUpsert {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> metadata_yaml;
  std::string body;
  bool enabled = true;
  std::optional<std::string> expected_sha256;
};

struct SkillEnabledInput {
  std::string id;
  bool enabled = true;
};

// A text write. `path` is relative to the skill's folder and may not name its SKILL.md.
struct SkillResourceWriteInput {
  std::string skill_id;
  std::string path;
  std::string content;
  // Guards an overwrite: it is compared with the file already there. Sending it for a path where
  // nothing exists is refused, so it must stay unset when creating a resource.
  std::optional<std::string> expected_sha256;
  // Unset counts as true, so missing parent folders are made unless the caller sends false, in
  // which case a missing parent is an error.
  std::optional<bool> create_parents;
};

// The same write for arbitrary bytes. After decoding it takes the same route as the text form, so
// the digest and parent rules are identical; the encoded text has a length limit of its own,
// tested before decoding.
struct SkillResourceBinaryWriteInput {
  std::string skill_id;
  std::string path;
  std::string content_base64;
  std::optional<std::string> expected_sha256;
  std::optional<bool> create_parents;
};

struct SkillResourceDeleteInput {
  std::string skill_id;
  std::string path;
  // Unset counts as false: a folder is then removed only when it is empty. It makes no difference
  // for a file or a link.
  std::optional<bool> recursive;
};

// Both paths are relative to the skill's folder, so `new_path` is the full new location and not
// just a new last name: moving "docs/a.md" to "b.md" takes it out of "docs". The destination must
// be free.
struct SkillResourceRenameInput {
  std::string skill_id;
  std::string path;
  std::string new_path;
};

inline auto json_record(json::Of<SkillRecord>) {
  using R = SkillRecord;
  // The quoted keys are the outside contract and do not follow the member names: renaming a member
  // leaves the JSON as it was, while changing a key breaks whoever reads or sends it.
  return json::record<R>(
      "SkillRecord", json::field(&R::id, "id"), json::field(&R::name, "name"),
      json::field(&R::description, "description"), json::field(&R::metadata_yaml, "metadataYaml"),
      json::field(&R::body, "body"), json::field(&R::content, "content"), json::field(&R::skill_dir, "skillDir"),
      json::field(&R::enabled, "enabled"), json::field(&R::managed, "managed"),
      json::field(&R::managed_by, "managedBy"), json::field(&R::managed_resource_id, "managedResourceId"),
      json::field(&R::revision, "revision"), json::field(&R::sync_status, "syncStatus"),
      json::field(&R::last_sync_error, "lastSyncError"), json::field(&R::content_sha256, "contentSha256"),
      json::field(&R::diagnostics, "diagnostics"), json::field(&R::resources, "resources"));
}

inline auto json_record(json::Of<SkillSummary>) {
  using R = SkillSummary;
  return json::record<R>(
      "SkillSummary", json::field(&R::id, "id"), json::field(&R::name, "name"),
      json::field(&R::description, "description"), json::field(&R::path, "path"),
      json::field(&R::skill_dir, "skillDir"), json::field(&R::enabled, "enabled"),
      json::field(&R::managed, "managed"), json::field(&R::managed_by, "managedBy"),
      json::field(&R::managed_resource_id, "managedResourceId"), json::field(&R::revision, "revision"),
      json::field(&R::sync_status, "syncStatus"), json::field(&R::last_sync_error, "lastSyncError"),
      json::field(&R::resource_count, "resourceCount"), json::field(&R::content_sha256, "contentSha256"),
      json::field(&R::diagnostics, "diagnostics"));
}

// Kept here and not beside the struct, so that skill_paths.hpp needs no JSON header.
inline auto json_record(json::Of<SkillResourceEntry>) {
  using R = SkillResourceEntry;
  return json::record<R>("SkillResourceEntry", json::field(&R::path, "path"), json::field(&R::kind, "kind"),
                         json::field(&R::size_bytes, "sizeBytes"), json::field(&R::sha256, "sha256"));
}

inline auto json_record(json::Of<SkillResourceText>) {
  using R = SkillResourceText;
  return json::record<R>("SkillResourceText", json::field(&R::path, "path"), json::field(&R::content, "content"),
                         json::field(&R::sha256, "sha256"));
}

inline auto json_record(json::Of<SkillUpsert>) {
  using R = SkillUpsert;
  // Keys must match what the client sends; `expectedSha256` is spelled the same in the resource
  // write inputs, so one digest field name serves them too.
  return json::record<R>("SkillUpsert", json::field(&R::id, "id"), json::field(&R::name, "name"),
                         json::field(&R::description, "description"),
                         json::field(&R::metadata_yaml, "metadataYaml"), json::field(&R::body, "body"),
                         json::field(&R::enabled, "enabled"), json::field(&R::expected_sha256, "expectedSha256"));
}

inline auto json_record(json::Of<SkillEnabledInput>) {
  using R = SkillEnabledInput;
  return json::record<R>("SkillEnabledInput", json::field(&R::id, "id"), json::field(&R::enabled, "enabled"));
}

inline auto json_record(json::Of<SkillResourceWriteInput>) {
  using R = SkillResourceWriteInput;
  return json::record<R>("SkillResourceWriteInput", json::field(&R::skill_id, "skillId"),
                         json::field(&R::path, "path"), json::field(&R::content, "content"),
                         json::field(&R::expected_sha256, "expectedSha256"),
                         json::field(&R::create_parents, "createParents"));
}

inline auto json_record(json::Of<SkillResourceBinaryWriteInput>) {
  using R = SkillResourceBinaryWriteInput;
  return json::record<R>("SkillResourceBinaryWriteInput", json::field(&R::skill_id, "skillId"),
                         json::field(&R::path, "path"), json::field(&R::content_base64, "contentBase64"),
                         json::field(&R::expected_sha256, "expectedSha256"),
                         json::field(&R::create_parents, "createParents"));
}

inline auto json_record(json::Of<SkillResourceDeleteInput>) {
  using R = SkillResourceDeleteInput;
  return json::record<R>("SkillResourceDeleteInput", json::field(&R::skill_id, "skillId"),
                         json::field(&R::path, "path"), json::field(&R::recursive, "recursive"));
}

inline auto json_record(json::Of<SkillResourceRenameInput>) {
  using R = SkillResourceRenameInput;
  return json::record<R>("SkillResourceRenameInput", json::field(&R::skill_id, "skillId"),
                         json::field(&R::path, "path"), json::field(&R::new_path, "newPath"));
}

}  // namespace morvane::skills
