#pragma once

// An enterprise-managed "executable" server runs only exactly as installed:
// recent trust, its folder equal to its receipt, its command the installed
// program, that program's bytes equal to the published checksum and, under a
// "required" publisher policy, signed by a trusted publisher. The program is
// read once into a sealed memory copy; the checks and the launch use that
// copy, so a file changed after the check is never what runs.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "db/db_handle.hpp"
#include "mcp/mcp_server_records.hpp"
#include "mcp/mcp_storage.hpp"
#include "utils/scoped_fd.hpp"

namespace morvane::mcp {

inline constexpr const char* kManagedMetadataInvalid = "Managed MCP integrity metadata is invalid: {}";
inline constexpr const char* kManagedExecutablePathMissing = "Managed MCP executable path metadata is missing.";
inline constexpr const char* kManagedFolderMissing = "Managed MCP install folder metadata is missing.";
inline constexpr const char* kManagedCommandMissing = "Managed MCP command path is missing.";
inline constexpr const char* kManagedCommandMismatch = "Managed MCP command path does not match its immutable artifact.";
inline constexpr const char* kManagedChecksumMissing = "Managed MCP executable checksum metadata is missing.";
inline constexpr const char* kManagedExecutableUnreadable = "Could not read managed MCP executable: {}";
inline constexpr const char* kManagedExecutableChanged = "Managed MCP executable changed after installation.";
inline constexpr const char* kManagedPublisherNotVerified =
    "Managed MCP publisher is not verified by the required policy.";

// Whether a record is checked before it starts.
bool is_managed_mcp_executable(const McpServerRecord& server);

// The checks on a read integrity record; the sealed copy of the program.
std::expected<ScopedFd, std::string> check_managed_mcp_integrity(const McpEnterpriseIntegrity& record,
                                                                 const McpServerRecord& server,
                                                                 std::chrono::system_clock::time_point now,
                                                                 const std::optional<std::string>& extra_ca_file);

// Reads the record ("mcp.enterprise_integrity"), checks it, and on a failure
// quarantines the artifact ("mcp.enterprise_quarantine", its own outcome
// ignored) before handing the text back.
std::expected<ScopedFd, std::string> verify_managed_mcp_integrity(const db::DbHandle& db,
                                                                  const McpServerRecord& server,
                                                                  const std::optional<std::string>& extra_ca_file);

}  // namespace morvane::mcp
