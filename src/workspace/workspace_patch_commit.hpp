#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_access/file_access_context.hpp"
#include "file_access/temporary_file_access_grant.hpp"
#include "file_access/workspace_patch.hpp"

namespace morvane::workspace {

// One parsed operation with its paths resolved to absolute ones: the source
// of a delete or update, the destination of an add or a move.
struct ResolvedPatchOperation {
  std::optional<std::filesystem::path> source;
  std::optional<std::filesystem::path> destination;
  file_access::PatchOperation operation;
};

struct PatchFileResult {
  std::string operation;  // "added_file", "deleted_file", "updated_file" or "moved_file"
  std::string path;
  std::optional<std::string> previous_path;
  std::optional<std::uint64_t> bytes_before;
  std::optional<std::uint64_t> bytes_after;
  std::optional<std::string> previous_sha256;
  std::optional<std::string> sha256;
};

// Authorizes and pins every touched path, plans every change in memory,
// re-checks the sources, then writes in patch order; when a write fails the
// changes already written are undone and the folders made for the patch
// removed. Errors before the first write leave the disk untouched. Tests
// pass `before_recheck` to change a file between planning and the re-check.
std::expected<std::vector<PatchFileResult>, std::string> apply_workspace_patch(
    const file_access::FileAccessContext& context, const std::vector<ResolvedPatchOperation>& operations,
    const std::vector<file_access::TemporaryFileAccessGrant>& temporary_grants,
    const std::function<void()>& before_recheck = nullptr);

nlohmann::json patch_file_result_json(const std::vector<PatchFileResult>& files);

// The tool result (keys in byte order): counts per kind, the files in patch order, "applied_patch".
nlohmann::json build_patch_result(const std::vector<PatchFileResult>& files);

}  // namespace morvane::workspace
