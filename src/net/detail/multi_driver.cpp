/*
 * Drives libcurl transfers through a multi handle and passes their results to waiting readers. A
 * transfer enters with add; perform then moves bytes, releases transfers that finished or fell
 * idle and returns how long poll may wait. Meanwhile on_connected, on_header and on_body record
 * progress in the transfer and wake its waiter, and release marks its end. busy_ keeps a driver's
 * libcurl calls apart, wakeups aside, and g_exiting brings the drivers to a halt at exit.
 * set_loaded_curl has to run before the first driver is made, because the constructor already
 * calls through the table.
 */
#include "net/detail/multi_driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <utility>
#include <string_view>
#include <vector>

namespace morvane::net::detail {

namespace {

std::atomic<const CurlLibrary*> g_curl{nullptr};

const CurlLibrary& curl() { return loaded_curl(); }

// The engine looks at its transfers at least this often.
constexpr std::chrono::milliseconds longest_poll{1000};

// Every driver alive, for the exit to stop; and whether it has.
std::mutex g_drivers_mutex;
std::set<MultiDriver*> g_drivers;
std::atomic<bool> g_exiting{false};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Trailing CR and LF go too, so the "\r\n" that ends a header block trims to nothing.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

const char* kind_phrase(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::invalid_request: return "invalid request";
    case HttpErrorKind::resolve: return "dns error";
    case HttpErrorKind::connect: return "connection failed";
    case HttpErrorKind::tls: return "tls handshake failed";
    case HttpErrorKind::connect_timeout: return "connect timed out";
    case HttpErrorKind::timeout: return "request timed out";
    case HttpErrorKind::send: return "sending request failed";
    case HttpErrorKind::receive: return "reading response failed";
    case HttpErrorKind::redirect: return "too many redirects";
    case HttpErrorKind::cancelled: return "cancelled";
    case HttpErrorKind::other: return "request failed";
  }
  return "request failed";
}

}  // namespace

const CurlLibrary& loaded_curl() { return *g_curl.load(std::memory_order_acquire); }

// The release store pairs with the acquire load in loaded_curl: a thread that sees the pointer
// also sees the table behind it filled.
void set_loaded_curl(const CurlLibrary* library) { g_curl.store(library, std::memory_order_release); }

MultiDriver::MultiDriver(bool keeps_handle) : multi_(curl().multi_init()), keeps_handle_(keeps_handle) {
  std::lock_guard lock(g_drivers_mutex);
  g_drivers.insert(this);
}

MultiDriver::~MultiDriver() {
  {
    // This lock is dropped before busy_ is taken. stop_all_for_exit takes busy_ while holding
    // g_drivers_mutex, so nesting them the other way round here could deadlock.
    std::lock_guard lock(g_drivers_mutex);
    g_drivers.erase(this);
  }
  std::lock_guard busy(busy_);
  if (g_exiting.load()) return;
  while (!active_.empty()) release(active_.begin()->second, std::nullopt);
  // Comes after the loop because release may itself have kept a handle.
  if (kept_easy_ != nullptr) curl().easy_cleanup(kept_easy_);
  curl().multi_cleanup(multi_);
}

MultiDriver::Easy MultiDriver::new_easy(const std::optional<EasyShape>& shape) {
  std::lock_guard busy(busy_);
  if (kept_easy_ == nullptr || g_exiting.load()) return {curl().easy_init(), false};
  // The handle leaves the driver here, so a second call before it is returned makes a new one.
  CURL* easy = std::exchange(kept_easy_, nullptr);
  const std::optional<EasyShape> kept = std::exchange(kept_shape_, std::nullopt);
  // True means the handle still carries the options of an equal shape, apart from the pointers
  // release cleared.
  if (shape && kept == shape) return {easy, true};
  // A handle kept without a shape was already reset by release; one of another shape still has
  // that request's options.
  if (kept) curl().easy_reset(easy);
  return {easy, false};
}

bool MultiDriver::stopped_for_exit() { return g_exiting.load(); }

void MultiDriver::stop_all_for_exit() {
  // Set before the wakeups, so that a loop woken from poll finds the flag at its next call.
  g_exiting.store(true);
  std::lock_guard lock(g_drivers_mutex);
  for (MultiDriver* driver : g_drivers) {
    // Ends a poll that is holding busy_; otherwise the lock below could wait for the poll's full
    // time.
    curl().multi_wakeup(driver->multi_);
    // Waits for the libcurl call in progress; every later one sees the flag.
    std::lock_guard busy(driver->busy_);
  }
}

// Takes no busy_, since poll holds it while it sleeps; libcurl allows this call from another
// thread.
void MultiDriver::wakeup() { curl().multi_wakeup(multi_); }

void MultiDriver::add(std::shared_ptr<Transfer> transfer) {
  std::lock_guard busy(busy_);
  if (g_exiting.load()) return;
  // The idle time counts from here, not from whatever the field held before.
  transfer->last_activity = now_ticks();
  // Read first, because the next statement moves the transfer away.
  CURL* easy = transfer->easy;
  active_.emplace(easy, std::move(transfer));
  curl().multi_add_handle(multi_, easy);
}

void MultiDriver::abandon(const std::shared_ptr<Transfer>& transfer) {
  std::lock_guard busy(busy_);
  if (g_exiting.load()) return;
  // No result and no failure makes release record a cancellation. A transfer that has already
  // ended is no longer active and keeps its outcome.
  if (is_active(transfer)) release(transfer, std::nullopt);
}

void MultiDriver::resume(const std::shared_ptr<Transfer>& transfer) {
  std::lock_guard busy(busy_);
  if (g_exiting.load()) return;
  // libcurl may deliver held-back data from inside this call, so on_body can run here and lock the
  // transfer's mutex; the caller should not be holding it.
  if (is_active(transfer)) curl().easy_pause(transfer->easy, CURLPAUSE_CONT);
}

std::chrono::milliseconds MultiDriver::perform() {
  std::lock_guard busy(busy_);
  if (g_exiting.load()) return longest_poll;
  int running = 0;
  curl().multi_perform(multi_, &running);
  int queued = 0;
  while (CURLMsg* message = curl().multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    auto found = active_.find(message->easy_handle);
    if (found == active_.end()) continue;
    // A copy, because release erases the map entry. The result code is likewise copied into the
    // argument before the handle is removed, which invalidates the message.
    auto transfer = found->second;
    release(transfer, message->data.result);
  }
  return end_idle_transfers();
}

void MultiDriver::poll(std::chrono::milliseconds wait) {
  // Held for the whole wait: add, abandon and resume on other threads block until poll returns,
  // which wakeup can hasten.
  std::lock_guard busy(busy_);
  if (g_exiting.load()) return;
  curl().multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
}

// A handle address can come back for a later transfer, so match the owner too.
bool MultiDriver::is_active(const std::shared_ptr<Transfer>& transfer) const {
  if (transfer->easy == nullptr) return false;
  auto found = active_.find(transfer->easy);
  return found != active_.end() && found->second == transfer;
}

namespace {

HttpError classify(const Transfer& transfer, CURLcode code) {
  HttpErrorKind kind = HttpErrorKind::other;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      kind = HttpErrorKind::resolve;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      kind = HttpErrorKind::connect;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
      kind = HttpErrorKind::tls;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // libcurl has one code for both timeouts; the flag set by on_connected tells them apart.
      kind = transfer.connected ? HttpErrorKind::timeout : HttpErrorKind::connect_timeout;
      break;
    case CURLE_SEND_ERROR:
      kind = HttpErrorKind::send;
      break;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      kind = HttpErrorKind::receive;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      kind = HttpErrorKind::redirect;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      kind = HttpErrorKind::invalid_request;
      break;
    // Unlisted codes, such as the abort after on_connected refuses an address, stay "request
    // failed".
    default:
      break;
  }
  // The error buffer is more specific than the general text for the code, which serves when the
  // buffer is empty.
  const std::string detail = transfer.errbuf[0] != '\0' ? std::string(transfer.errbuf) : curl().easy_strerror(code);
  return HttpError{kind, fmt::format("{}: {}", kind_phrase(kind), detail)};
}

void publish_head(Transfer& transfer) {
  long status = 0;
  curl().easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  char* url = nullptr;
  curl().easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &url);
  transfer.head_published = true;
  std::shared_ptr<async::detail::Wakeup> wake;
  {
    std::lock_guard lock(transfer.mutex);
    transfer.head = HttpHead{static_cast<std::uint16_t>(status), std::move(transfer.pending_headers),
                             url != nullptr ? std::string(url) : std::string()};
    // Taken under the lock but woken after it, so the woken side does not run into a mutex still
    // held here.
    wake = transfer.take_waiter();
  }
  transfer.pending_headers.clear();
  transfer.changed.notify_all();
  if (wake) wake->wake();
}

}  // namespace

// The caller holds busy_. A given failure wins over the libcurl code, and having neither means
// cancelled.
void MultiDriver::release(const std::shared_ptr<Transfer>& transfer, std::optional<CURLcode> result,
                          std::optional<HttpError> failure) {
  std::optional<HttpError> error = std::move(failure);
  if (!error && result && *result != CURLE_OK) error = classify(*transfer, *result);
  // A success whose head was not published by the callbacks still needs one, and it is read from
  // the handle, so this comes before the handle is given up.
  if (!error && result && *result == CURLE_OK && !transfer->head_published) publish_head(*transfer);
  curl().multi_remove_handle(multi_, transfer->easy);
  active_.erase(transfer->easy);
  if (keeps_handle_ && kept_easy_ == nullptr) {
    // The options that point into the transfer, which goes away, are cleared
    // at once; the rest stay for a request of the same shape.
    if (transfer->shape) {
      CURL* easy = transfer->easy;
      curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
      curl().easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
      curl().easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
      curl().easy_setopt(easy, CURLOPT_PREREQDATA, nullptr);
      curl().easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
      if (transfer->shape->post) curl().easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    } else {
      curl().easy_reset(transfer->easy);
    }
    kept_easy_ = transfer->easy;
    kept_shape_ = transfer->shape;
  } else {
    curl().easy_cleanup(transfer->easy);
  }
  // Null tells is_active that this transfer has ended, even when its old handle address is in use
  // again.
  transfer->easy = nullptr;
  curl().slist_free_all(transfer->resolve_list);
  transfer->resolve_list = nullptr;
  transfer->permit.reset();
  std::shared_ptr<async::detail::Wakeup> wake;
  {
    std::lock_guard lock(transfer->mutex);
    transfer->finished = true;
    if (error) {
      transfer->error = std::move(error);
    } else if (!result) {
      transfer->error = cancelled_error();
    }
    wake = transfer->take_waiter();
  }
  transfer->changed.notify_all();
  if (wake) wake->wake();
}

std::chrono::milliseconds MultiDriver::end_idle_transfers() {
  const Clock::time_point now = Clock::now();
  std::chrono::milliseconds wait = longest_poll;
  // Collected first and released afterwards, since release erases from active_ and would break the
  // loop over it.
  std::vector<std::shared_ptr<Transfer>> idle;
  for (const auto& [easy, transfer] : active_) {
    if (transfer->idle_timeout.count() <= 0) continue;
    {
      std::lock_guard lock(transfer->mutex);
      // A paused transfer receives nothing because its reader is behind, so the silence does not
      // count.
      if (transfer->paused) continue;
    }
    const Clock::time_point deadline =
        Clock::time_point(Clock::duration(transfer->last_activity.load())) + transfer->idle_timeout;
    if (deadline <= now) {
      idle.push_back(transfer);
    } else {
      // Rounded up: with 0.4 ms left the wait is 1 ms, where rounding down would give 0 and make
      // the caller spin until the deadline.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
  }
  for (const auto& transfer : idle) {
    release(transfer, std::nullopt,
            HttpError{HttpErrorKind::timeout,
                      fmt::format("{}: nothing received for {} ms", kind_phrase(HttpErrorKind::timeout),
                                  transfer->idle_timeout.count())});
  }
  return wait;
}

std::size_t MultiDriver::on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer.last_activity = now_ticks();
  if (transfer.head_published) return length;  // trailers
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new response, so headers of an earlier one are dropped.
    transfer.pending_headers.clear();
    // Room for the usual few at once.
    transfer.pending_headers.reserve(8);
    return length;
  }
  if (trim(line).empty()) {
    long status = 0;
    curl().easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    const bool interim = status >= 100 && status < 200;
    const bool followed = transfer.follow && status >= 300 && status < 400 &&
                          find_header(transfer.pending_headers, "location").has_value();
    // Neither head is the final one: a 100 precedes the real answer, and a followed redirect leads
    // to another. A 3xx without a location is published as it stands.
    if (interim || followed) {
      transfer.pending_headers.clear();
      return length;
    }
    publish_head(transfer);
    return length;
  }
  // A folded line continues the previous value: "a: x" and then " y" give "x y". The line has a
  // first character, since blank ones returned above.
  if ((line.front() == ' ' || line.front() == '\t') && !transfer.pending_headers.empty()) {
    auto& last = transfer.pending_headers.back().value;
    last.push_back(' ');
    last += trim(line);
    return length;
  }
  const auto colon = line.find(':');
  // Skipped, but still reported as consumed; a different count would make libcurl fail the
  // transfer.
  if (colon == std::string_view::npos) return length;
  transfer.pending_headers.push_back(
      HttpHeader{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return length;
}

int MultiDriver::on_connected(void* user, char* peer_address, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  // An empty list lets any peer pass. libcurl asks after connecting and before sending, so a
  // refused address does not get the request.
  if (!transfer.approved_addresses.empty() &&
      std::ranges::find(transfer.approved_addresses, std::string_view(peer_address ? peer_address : "")) ==
          transfer.approved_addresses.end())
    return CURL_PREREQFUNC_ABORT;
  transfer.connected = true;
  return CURL_PREREQFUNC_OK;
}

std::size_t MultiDriver::on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer.head_published) publish_head(transfer);
  std::shared_ptr<async::detail::Wakeup> wake;
  {
    std::lock_guard lock(transfer.mutex);
    // Tests what is already buffered, so the total can exceed the mark by one chunk. On a pause
    // these bytes are not stored, because libcurl delivers them again after resume.
    if (transfer.buffered > pause_above_bytes) {
      transfer.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    transfer.chunks.emplace_back(data, length);
    transfer.buffered += length;
    transfer.last_activity = now_ticks();
    wake = transfer.take_waiter();
  }
  transfer.changed.notify_all();
  if (wake) wake->wake();
  return length;
}

}  // namespace morvane::net::detail
