#pragma once

// A distributed process board turned into this desktop's: the enterprise
// ids of model endpoints, MCP servers and skills in each node's settings
// rewritten to the local objects installed for them, then checked as a
// board that may be shared. Members it does not know survive unchanged.

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "db/db_handle.hpp"

namespace morvane::enterprise {

inline constexpr const char* kOpProcessIsPublisher = "enterprise.process.is_publisher";
inline constexpr const char* kProcessSnapshotInvalid = "Enterprise process snapshot is invalid: {}";

std::expected<nlohmann::json, std::string> map_process_for_install(const db::DbHandle& db, nlohmann::json snapshot);

// An unarchived local process `process_id` that this desktop published as
// `artifact_id`.
std::expected<bool, std::string> is_process_publisher(const db::DbHandle& db, const std::string& process_id,
                                                      const std::string& artifact_id);

}  // namespace morvane::enterprise
