#pragma once

// The daily artifact refresh: one sync a period after the start and every
// period after that, missed periods made up one after another. A failed sync
// is logged; a finished one (not connected included) is announced.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <utility>  // boost/asio/awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include "enterprise/sync_artifacts.hpp"
#include "utils/async/cancellation_token.hpp"
#include "utils/async/runtime.hpp"

namespace morvane::enterprise {

inline constexpr const char* kArtifactRefreshTaskName = "enterprise.artifact_refresh";
inline constexpr std::chrono::seconds kArtifactRefreshPeriod{86400};
inline constexpr const char* kRefreshFailed = "phase=scheduled_artifact_refresh status=failed error={}";
inline constexpr const char* kRefreshJoinFailed = "phase=scheduled_artifact_refresh status=join_failed error={}";
inline constexpr const char* kEnterpriseLogTarget = "enterprise";

struct ArtifactRefresh {
  std::function<std::expected<EnterpriseSyncResult, std::string>()> sync;
  std::function<void(const EnterpriseSyncResult&)> announce;
  std::chrono::steady_clock::duration period = kArtifactRefreshPeriod;
};

// Ends with nothing once `token` is cancelled.
boost::asio::awaitable<void> artifact_refresh_task(ArtifactRefresh refresh, async::Runtime& runtime,
                                                   async::CancellationToken token);

}  // namespace morvane::enterprise
