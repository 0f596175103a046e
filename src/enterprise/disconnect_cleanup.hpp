#pragma once

// The storage side of a disconnect: in one transaction everything the
// organization installed is removed or handed back, and the connection row
// marked "disconnected". The caller deletes the returned owners' secrets.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/db_handle.hpp"
#include "enterprise/connection_records.hpp"

namespace morvane::enterprise {

// Op "enterprise.disconnect_local_state": `files_root` is the data folder's
// "files"; folders of installed revisions below it are queued for retirement.
std::expected<std::vector<SecretOwner>, std::string> run_disconnect_local_state(const db::DbHandle& db,
                                                                                const std::string& now,
                                                                                const std::filesystem::path& files_root);

// A managed runtime the disconnect stops first: local kind "mcp" or "a2a"
// and the local id of its row.
struct RuntimeArtifact {
  std::string local_kind;
  std::string local_id;
};

std::expected<std::vector<RuntimeArtifact>, std::string> list_runtime_artifacts(const db::DbHandle& db);

// The part of `folder` below `root` with "/" separators when `folder` lies
// inside it (whole components; the root itself gives ""); nothing otherwise.
std::optional<std::string> path_below_root(const std::string& folder, const std::filesystem::path& root);

}  // namespace morvane::enterprise
