/*
 * Declares the storage functions shared by the publish and install paths, together with their
 * operation names and refusal texts. The functions take a database handle and open their own
 * transaction, so two calls in a row are not atomic together and a row may change between them.
 */
#pragma once

// The storage steps of publishing: the local-files check of a process and
// its sub-processes, the enterprise ids of local resources, and the marks of
// a published process or skill. One transaction each.

#include <expected>
#include <optional>
#include <string>

#include "db/db_handle.hpp"
#include "records/process/process_board.hpp"

namespace morvane::enterprise {

inline constexpr const char* kLocalFileBindings =
    "Processes with local file/folder bindings cannot be shared through Enterprise. Remove the bindings, including "
    "those in subprocesses, before publishing.";
inline constexpr const char* kTooManySubprocesses = "Too many subprocess dependencies.";
// Bounds the distinct sub-processes one check may load, and with it the length of its read
// transaction.
inline constexpr std::size_t kMaxSubprocessIds = 512;

// Operation names passed to db_read and db_write along with the id concerned.
inline constexpr const char* kOpProcessLocalFiles = "enterprise.process.local_files";
inline constexpr const char* kOpProcessResourceId = "enterprise.process.resource_id";
inline constexpr const char* kOpProcessMarkPublished = "enterprise.process.mark_published";
inline constexpr const char* kOpSkillResourceId = "enterprise.skill.resource_id";
inline constexpr const char* kOpSkillResourceIdForFilter = "enterprise.skill.resource_id_for_filter";
inline constexpr const char* kOpModelResourceId = "enterprise.model.resource_id";
inline constexpr const char* kOpMcpResourceId = "enterprise.mcp.resource_id";
inline constexpr const char* kOpSkillMarkPublished = "enterprise.skill.mark_published";

// Walks the graph and the published graphs of every sub-process it reaches.
std::expected<void, std::string> ensure_no_local_file_bindings(const db::DbHandle& db,
                                                               const records::ProcessBoardSnapshot& snapshot);

using OptionalId = std::expected<std::optional<std::string>, std::string>;
// An empty optional means the process has not been published from here; an error means the lookup
// itself failed. The other lookups below keep the same distinction.
OptionalId published_process_resource_id(const db::DbHandle& db, const std::string& process_id);
OptionalId published_skill_resource_id(const db::DbHandle& db, const std::string& skill_id);
// Wider than the lookup above: it also takes artifact ids and installed skills.
OptionalId skill_resource_id_for_filter(const db::DbHandle& db, const std::string& reference);
OptionalId model_resource_id(const db::DbHandle& db, const std::string& endpoint_id);
// The reference may be a server's id or its name.
OptionalId mcp_resource_id(const db::DbHandle& db, const std::string& reference);

// Call it only once the service has returned resource_id, as the row is then treated as published.
std::expected<void, std::string> mark_process_published(const db::DbHandle& db, const std::string& process_id,
                                                        const std::string& resource_id, const std::string& now);

// The values for one artifact row. The kind, status and times are missing because the statement or
// the now argument supplies them.
struct PublishedSkillRow {
  std::string artifact_id;
  std::string enterprise_id;
  std::string revision;
  std::string name;
  std::string description;
  std::string local_id;
  std::string folder_path;
  std::string manifest_json;
  std::string content_sha256;
};
// artifact_id is the conflict key, so a second call with the same id updates the row instead of
// adding one.
std::expected<void, std::string> mark_skill_published_row(const db::DbHandle& db, const PublishedSkillRow& row,
                                                           const std::string& now);

}  // namespace morvane::enterprise
