#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_access/file_access_context.hpp"
#include "file_access/temporary_file_access_grant.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::file_access {

inline constexpr std::size_t kSearchVisitBudget = 20000;
inline constexpr std::uint64_t kSearchDefaultResults = 50;
inline constexpr std::uint64_t kSearchMaxResults = 200;
inline constexpr const char* kSearchNeedsQuery = "internal.files.search requires a non-empty query.";
inline constexpr const char* kSearchCancelled = "internal.files.search was cancelled.";

// "internal.files.search": names (ASCII case folded) containing the query,
// breadth-first over every approved folder root, each folder once, at most
// 20,000 entries examined. Never opens a file. A cancelled `cancel` ends
// the walk between folders.
std::expected<nlohmann::json, std::string> search_local_files(
    const FileAccessContext& context, std::string_view query, std::optional<std::uint64_t> max_results,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants, const async::CancellationToken* cancel = nullptr);

}  // namespace morvane::file_access
