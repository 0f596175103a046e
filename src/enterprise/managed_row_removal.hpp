#pragma once

// Removing the local rows of artifacts that left the manifest: an
// enterprise model endpoint (the active one re-picked), and a managed
// process (deleted, archived when it has runs, or handed back to its
// publisher). One write transaction each; rows not marked managed stay.

#include <expected>
#include <string>

#include "db/db_handle.hpp"

namespace morvane::enterprise {

inline constexpr const char* kOpModelDeleteManaged = "enterprise.model.delete_managed";
inline constexpr const char* kOpProcessRemoveManaged = "enterprise.process.remove_managed";

std::expected<void, std::string> delete_managed_model_endpoint(const db::DbHandle& db, const std::string& endpoint_id,
                                                               const std::string& now);
std::expected<void, std::string> remove_managed_process(const db::DbHandle& db, const std::string& process_id);

}  // namespace morvane::enterprise
