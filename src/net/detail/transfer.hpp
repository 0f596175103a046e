#pragma once

// One request in flight, as the libcurl side and the reader share it.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/detail/curl_library.hpp"
#include "net/http_types.hpp"
#include "net/network_runtime.hpp"
#include "utils/async/wakeup.hpp"

namespace morvane::net::detail {

using Clock = std::chrono::steady_clock;

inline Clock::rep now_ticks() { return Clock::now().time_since_epoch().count(); }

// Body bytes held for a slow reader before the transfer is paused.
inline constexpr std::size_t pause_above_bytes = 4 * 1024 * 1024;
inline constexpr std::size_t resume_below_bytes = 1024 * 1024;

// The libcurl table every engine part calls through; set before the first
// transfer exists.
const CurlLibrary& loaded_curl();
void set_loaded_curl(const CurlLibrary* library);

inline HttpError cancelled_error() { return HttpError{HttpErrorKind::cancelled, "request cancelled"}; }

// The options of a plain request (GET or POST, no pinned addresses or
// resolve entries) that a kept easy handle still holds for the next request
// of the same shape, which then sets only what points into its own transfer.
struct EasyShape {
  bool post = false;
  bool https_only = false;
  bool accept_compressed = true;
  bool use_environment_proxy = true;
  bool follow = false;
  long max_redirects = 0;
  long connect_timeout_ms = 0;
  long total_timeout_ms = 0;
  // Test builds: the test CA is trusted besides the system store.
  bool extra_cas = false;
  bool operator==(const EasyShape&) const = default;
};

struct Transfer {
  // Touched only by the thread driving the transfer.
  CURL* easy = nullptr;
  // Set when the handle may be kept with its options for a request of this shape.
  std::optional<EasyShape> shape;
  // The request's header lines, each ending in a NUL, and the list curl
  // reads them through (nodes made here: curl keeps no copy of the list,
  // which need only last as long as the transfer).
  std::string header_lines;
  std::vector<curl_slist> header_nodes;
  curl_slist* resolve_list = nullptr;
  std::string request_body;
  std::shared_ptr<const std::string> shared_body;
  std::string_view body() const { return shared_body ? std::string_view(*shared_body) : std::string_view(request_body); }
  char errbuf[CURL_ERROR_SIZE] = {};
  bool follow = false;
  bool head_published = false;
  // Set once the connection (with its TLS handshake) stood, new or reused.
  bool connected = false;
  std::vector<std::string> approved_addresses;
  HttpHeaders pending_headers;
  std::optional<NetworkPermit> permit;
  std::chrono::milliseconds idle_timeout{0};
  // When a byte last arrived or the reader last let a paused transfer go on.
  std::atomic<Clock::rep> last_activity{0};

  // Shared with the reader.
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<async::detail::Wakeup> waiter;
  std::optional<HttpHead> head;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool paused = false;
  bool finished = false;
  std::optional<HttpError> error;

  // Call with the lock held; wake the result after unlocking.
  std::shared_ptr<async::detail::Wakeup> take_waiter() { return std::move(waiter); }
};

}  // namespace morvane::net::detail
