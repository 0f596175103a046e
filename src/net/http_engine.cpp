#include "net/http_engine.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "net/detail/curl_library.hpp"
#include "net/detail/header_check.hpp"
#include "utils/async/wakeup.hpp"
#include "utils/async/io_thread.hpp"
#include "utils/async/panic.hpp"

namespace morvane::net {

namespace {

// Set once, before the first engine core exists; the engine reaches libcurl
// only through it.
std::atomic<const CurlLibrary*> g_curl{nullptr};

const CurlLibrary& curl() { return *g_curl.load(std::memory_order_acquire); }

// The engine the exit handler stops (the process has one, never destroyed).
std::atomic<detail::EngineCore*> g_exit_core{nullptr};

}  // namespace

namespace detail {

namespace {

HttpError cancelled_error() { return HttpError{HttpErrorKind::cancelled, "request cancelled"}; }

using Clock = std::chrono::steady_clock;

// The engine looks at its transfers at least this often.
constexpr std::chrono::milliseconds longest_poll{1000};

Clock::rep now_ticks() { return Clock::now().time_since_epoch().count(); }

// Body bytes held for a slow reader before the transfer is paused.
constexpr std::size_t pause_above_bytes = 4 * 1024 * 1024;
constexpr std::size_t resume_below_bytes = 1024 * 1024;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool is_method_token(std::string_view method) {
  if (method.empty()) return false;
  return std::all_of(method.begin(), method.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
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

struct Transfer {
  // Touched by the engine thread only.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  std::string request_body;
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

class EngineCore {
 public:
  EngineCore() {
    multi_ = curl().multi_init();
    thread_ = std::thread([this] { async::run_guarded([this] { run(); }); });
    pthread_setname_np(thread_.native_handle(), "morvane-http");
  }

  // Ends the engine thread after its current turn and waits for it; the
  // transfers left are abandoned. For the process exit only.
  void stop_for_exit() {
    stopping_.store(true);
    curl().multi_wakeup(multi_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  void submit(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      adds_.push_back(std::move(transfer));
    }
    curl().multi_wakeup(multi_);
  }

  void abort(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      removes_.push_back(std::move(transfer));
    }
    curl().multi_wakeup(multi_);
  }

  void resume(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      resumes_.push_back(std::move(transfer));
    }
    curl().multi_wakeup(multi_);
  }

  std::expected<void, std::string> set_extra_ca_file(const std::string& path) {
    std::vector<X509*> loaded;
    if (!path.empty()) {
      FILE* file = std::fopen(path.c_str(), "r");
      if (file == nullptr) return std::unexpected(fmt::format("cannot open CA file {}", path));
      while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) loaded.push_back(cert);
      std::fclose(file);
      if (loaded.empty()) return std::unexpected(fmt::format("no certificate in CA file {}", path));
    }
    std::lock_guard lock(ca_mutex_);
    for (X509* cert : extra_cas_) X509_free(cert);
    extra_cas_ = std::move(loaded);
    return {};
  }

  bool has_extra_cas() {
    std::lock_guard lock(ca_mutex_);
    return !extra_cas_.empty();
  }

  static CURLcode add_extra_cas(CURL*, void* ssl_ctx, void* user) {
    auto* core = static_cast<EngineCore*>(user);
    std::lock_guard lock(core->ca_mutex_);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (X509* cert : core->extra_cas_) X509_STORE_add_cert(store, cert);
    return CURLE_OK;
  }

 private:
  void run() {
    while (!stopping_.load()) {
      std::vector<std::shared_ptr<Transfer>> adds, removes, resumes;
      {
        std::lock_guard lock(mutex_);
        adds.swap(adds_);
        removes.swap(removes_);
        resumes.swap(resumes_);
      }
      for (auto& transfer : adds) {
        transfer->last_activity = now_ticks();
        active_.emplace(transfer->easy, transfer);
        curl().multi_add_handle(multi_, transfer->easy);
      }
      for (auto& transfer : removes) {
        if (is_active(transfer)) release(transfer, std::nullopt);
      }
      for (auto& transfer : resumes) {
        if (is_active(transfer)) curl().easy_pause(transfer->easy, CURLPAUSE_CONT);
      }
      int running = 0;
      curl().multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* message = curl().multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto found = active_.find(message->easy_handle);
        if (found == active_.end()) continue;
        auto transfer = found->second;
        release(transfer, message->data.result);
      }
      const auto wait = end_idle_transfers();
      curl().multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }

  // Ends the transfers that received nothing for their idle time; returns
  // how long the engine may sleep before the next one could run out.
  std::chrono::milliseconds end_idle_transfers() {
    const Clock::time_point now = Clock::now();
    std::chrono::milliseconds wait = longest_poll;
    std::vector<std::shared_ptr<Transfer>> idle;
    for (const auto& [easy, transfer] : active_) {
      if (transfer->idle_timeout.count() <= 0) continue;
      {
        std::lock_guard lock(transfer->mutex);
        if (transfer->paused) continue;
      }
      const Clock::time_point deadline =
          Clock::time_point(Clock::duration(transfer->last_activity.load())) + transfer->idle_timeout;
      if (deadline <= now) {
        idle.push_back(transfer);
      } else {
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

  // A handle address can come back for a later transfer, so match the owner too.
  bool is_active(const std::shared_ptr<Transfer>& transfer) const {
    if (transfer->easy == nullptr) return false;
    auto found = active_.find(transfer->easy);
    return found != active_.end() && found->second == transfer;
  }

  // Ends a transfer: a result code when curl finished it, nothing when the
  // reader gave it up. The permit goes back here.
  // `failure` ends a transfer that curl still runs, with that error.
  void release(const std::shared_ptr<Transfer>& transfer, std::optional<CURLcode> result,
               std::optional<HttpError> failure = std::nullopt) {
    std::optional<HttpError> error = std::move(failure);
    if (!error && result && *result != CURLE_OK) error = classify(*transfer, *result);
    if (!error && result && *result == CURLE_OK && !transfer->head_published) publish_head(*transfer);
    curl().multi_remove_handle(multi_, transfer->easy);
    active_.erase(transfer->easy);
    curl().easy_cleanup(transfer->easy);
    transfer->easy = nullptr;
    curl().slist_free_all(transfer->header_list);
    transfer->header_list = nullptr;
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

  static HttpError classify(Transfer& transfer, CURLcode code) {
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
      default:
        break;
    }
    const std::string detail = transfer.errbuf[0] != '\0' ? std::string(transfer.errbuf) : curl().easy_strerror(code);
    return HttpError{kind, fmt::format("{}: {}", kind_phrase(kind), detail)};
  }

  static void publish_head(Transfer& transfer) {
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
      wake = transfer.take_waiter();
    }
    transfer.pending_headers.clear();
    transfer.changed.notify_all();
    if (wake) wake->wake();
  }

 public:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    transfer.last_activity = now_ticks();
    if (transfer.head_published) return length;  // trailers
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      transfer.pending_headers.clear();
      return length;
    }
    if (trim(line).empty()) {
      long status = 0;
      curl().easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
      const bool interim = status >= 100 && status < 200;
      const bool followed = transfer.follow && status >= 300 && status < 400 &&
                            find_header(transfer.pending_headers, "location").has_value();
      if (interim || followed) {
        transfer.pending_headers.clear();
        return length;
      }
      publish_head(transfer);
      return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !transfer.pending_headers.empty()) {
      auto& last = transfer.pending_headers.back().value;
      last.push_back(' ');
      last += trim(line);
      return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    transfer.pending_headers.push_back(
        HttpHeader{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    return length;
  }

  static int on_connected(void* user, char* peer_address, char*, int, int) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (!transfer.approved_addresses.empty() &&
        std::ranges::find(transfer.approved_addresses, std::string_view(peer_address ? peer_address : "")) ==
            transfer.approved_addresses.end())
      return CURL_PREREQFUNC_ABORT;
    transfer.connected = true;
    return CURL_PREREQFUNC_OK;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (!transfer.head_published) publish_head(transfer);
    std::shared_ptr<async::detail::Wakeup> wake;
    {
      std::lock_guard lock(transfer.mutex);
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

 private:
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Transfer>> adds_, removes_, resumes_;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
  std::mutex ca_mutex_;
  std::vector<X509*> extra_cas_;
};

}  // namespace detail

namespace {

using detail::Transfer;
using detail::cancelled_error;

std::optional<std::expected<HttpHead, HttpError>> take_head(Transfer& transfer) {
  if (transfer.head) return *transfer.head;
  if (transfer.finished) {
    return std::unexpected(transfer.error.value_or(HttpError{HttpErrorKind::receive, "no response"}));
  }
  return std::nullopt;
}

}  // namespace

HttpExchange::HttpExchange(std::shared_ptr<detail::EngineCore> core, std::shared_ptr<detail::Transfer> transfer)
    : core_(std::move(core)), transfer_(std::move(transfer)) {}

HttpExchange::~HttpExchange() {
  bool finished = false;
  {
    std::lock_guard lock(transfer_->mutex);
    finished = transfer_->finished;
  }
  if (!finished) core_->abort(transfer_);
}

static std::optional<std::expected<std::optional<std::string>, HttpError>> take_chunk_locked(
    Transfer& transfer, bool& wants_resume) {
  if (!transfer.chunks.empty()) {
    std::string chunk = std::move(transfer.chunks.front());
    transfer.chunks.pop_front();
    transfer.buffered -= chunk.size();
    if (transfer.paused && transfer.buffered < detail::resume_below_bytes) {
      transfer.paused = false;
      // The pause was the reader's; the idle time starts again from here.
      transfer.last_activity = detail::now_ticks();
      wants_resume = true;
    }
    return std::optional<std::string>(std::move(chunk));
  }
  if (transfer.finished) {
    if (transfer.error) return std::unexpected(*transfer.error);
    return std::optional<std::string>();
  }
  return std::nullopt;
}

boost::asio::awaitable<std::expected<HttpHead, HttpError>> HttpExchange::head(async::CancellationToken cancel) {
  for (;;) {
    auto wakeup = std::make_shared<async::detail::Wakeup>();
    {
      std::lock_guard lock(transfer_->mutex);
      // A cancelled caller gets the cancellation even when the answer is there.
      if (cancel.is_cancelled()) co_return std::unexpected(cancelled_error());
      if (auto ready = take_head(*transfer_)) co_return std::move(*ready);
      transfer_->waiter = wakeup;
    }
    auto hook = cancel.on_cancel([wakeup] { wakeup->wake(); });
    co_await async::detail::suspend(wakeup);
  }
}

boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> HttpExchange::next_chunk(
    async::CancellationToken cancel) {
  for (;;) {
    auto wakeup = std::make_shared<async::detail::Wakeup>();
    bool wants_resume = false;
    std::optional<std::expected<std::optional<std::string>, HttpError>> ready;
    {
      std::lock_guard lock(transfer_->mutex);
      if (cancel.is_cancelled()) co_return std::unexpected(cancelled_error());
      ready = take_chunk_locked(*transfer_, wants_resume);
      if (!ready) transfer_->waiter = wakeup;
    }
    if (wants_resume) core_->resume(transfer_);
    if (ready) co_return std::move(*ready);
    auto hook = cancel.on_cancel([wakeup] { wakeup->wake(); });
    co_await async::detail::suspend(wakeup);
  }
}

std::expected<HttpHead, HttpError> HttpExchange::wait_head() { return wait_head(async::CancellationToken()); }

std::expected<std::optional<std::string>, HttpError> HttpExchange::wait_chunk() {
  return wait_chunk(async::CancellationToken());
}

std::expected<HttpHead, HttpError> HttpExchange::wait_head(const async::CancellationToken& cancel) {
  async::assert_not_io_thread("HttpExchange::wait_head");
  auto hook = cancel.on_cancel([transfer = transfer_] {
    std::lock_guard lock(transfer->mutex);
    transfer->changed.notify_all();
  });
  std::unique_lock lock(transfer_->mutex);
  for (;;) {
    if (cancel.is_cancelled()) return std::unexpected(cancelled_error());
    if (auto ready = take_head(*transfer_)) return std::move(*ready);
    transfer_->changed.wait(lock);
  }
}

std::expected<std::optional<std::string>, HttpError> HttpExchange::wait_chunk(const async::CancellationToken& cancel) {
  async::assert_not_io_thread("HttpExchange::wait_chunk");
  auto hook = cancel.on_cancel([transfer = transfer_] {
    std::lock_guard lock(transfer->mutex);
    transfer->changed.notify_all();
  });
  std::unique_lock lock(transfer_->mutex);
  for (;;) {
    if (cancel.is_cancelled()) return std::unexpected(cancelled_error());
    bool wants_resume = false;
    auto ready = take_chunk_locked(*transfer_, wants_resume);
    if (ready) {
      lock.unlock();
      if (wants_resume) core_->resume(transfer_);
      return std::move(*ready);
    }
    transfer_->changed.wait(lock);
  }
}

HttpEngine::HttpEngine() = default;

std::expected<std::shared_ptr<detail::EngineCore>, std::string> HttpEngine::core() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (core_) return core_;
  auto library = curl_library();
  if (!library) return std::unexpected(std::move(library.error()));
  g_curl.store(*library, std::memory_order_release);
  core_ = std::make_shared<detail::EngineCore>();
  // OpenSSL frees its locks and tables in an exit handler of its own, while
  // the engine thread may still be closing a TLS connection (a stream given
  // up just before the exit). Exit handlers run in reverse order: OpenSSL's
  // is registered by its initialisation here at the latest, so ours, added
  // after it, stops the engine thread first.
  OPENSSL_init_crypto(0, nullptr);
  g_exit_core.store(core_.get());
  static const pid_t owner = ::getpid();
  std::atexit([] {
    // A forked child has no engine thread to wait for.
    if (auto* core = g_exit_core.load(); core != nullptr && ::getpid() == owner) core->stop_for_exit();
  });
  return core_;
}

HttpEngine& HttpEngine::shared() {
  // Never destroyed: io threads may still reach it while the process exits.
  static HttpEngine* engine = new HttpEngine();
  return *engine;
}

#ifdef MORVANE_TESTING
std::expected<void, std::string> HttpEngine::set_extra_ca_file(const std::string& path) {
  auto core = this->core();
  if (!core) return std::unexpected(std::move(core.error()));
  return (*core)->set_extra_ca_file(path);
}
#endif

std::expected<std::unique_ptr<HttpExchange>, HttpError> HttpEngine::start(HttpRequest request, NetworkPermit permit) {
  if (auto valid = check_headers(request.headers); !valid) {
    return std::unexpected(HttpError{HttpErrorKind::invalid_request, valid.error()});
  }
  if (!detail::is_method_token(request.method)) {
    return std::unexpected(HttpError{HttpErrorKind::invalid_request, "invalid method"});
  }
  auto core = this->core();
  if (!core) return std::unexpected(HttpError{HttpErrorKind::other, std::move(core.error())});
  auto transfer = std::make_shared<Transfer>();
  CURL* easy = curl().easy_init();
  if (easy == nullptr) return std::unexpected(HttpError{HttpErrorKind::other, "could not create a transfer"});
  transfer->easy = easy;
  transfer->permit.emplace(std::move(permit));
  transfer->idle_timeout = request.idle_timeout;
  transfer->follow = redirects_allowed(request);
  transfer->request_body = std::move(request.body);

  curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  const char* protocols = request.https_only ? "https" : "http,https";
  curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errbuf);
  curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl().easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &detail::EngineCore::on_header);
  curl().easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &detail::EngineCore::on_body);
  curl().easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl().easy_setopt(easy, CURLOPT_PREREQFUNCTION, &detail::EngineCore::on_connected);
  curl().easy_setopt(easy, CURLOPT_PREREQDATA, transfer.get());
  curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, transfer->follow ? 1L : 0L);
  curl().easy_setopt(easy, CURLOPT_MAXREDIRS, request.max_redirects);
  if (request.connect_timeout.count() > 0) {
    curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (request.total_timeout.count() > 0) {
    curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  if (!request.use_environment_proxy) curl().easy_setopt(easy, CURLOPT_PROXY, "");
  if (!request.approved_addresses.empty()) {
    transfer->approved_addresses = std::move(request.approved_addresses);
    curl().easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl().easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_slist* resolve = nullptr;
  for (const auto& entry : request.resolve) resolve = curl().slist_append(resolve, entry.c_str());
  if (resolve != nullptr) curl().easy_setopt(easy, CURLOPT_RESOLVE, resolve);
#ifdef MORVANE_TESTING
  if ((*core)->has_extra_cas()) {
    curl().easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl().easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &detail::EngineCore::add_extra_cas);
    curl().easy_setopt(easy, CURLOPT_SSL_CTX_DATA, core->get());
  }
#endif

  if (request.method == "GET") {
    curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !transfer->request_body.empty()) {
      curl().easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->request_body.data());
      curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->request_body.size()));
    }
  }

  curl_slist* headers = nullptr;
  // Without this curl waits for a "100 Continue" before larger bodies.
  headers = curl().slist_append(headers, "Expect:");
  for (const auto& header : request.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    const std::string line =
        header.value.empty() ? header.name + ";" : fmt::format("{}: {}", header.name, header.value);
    headers = curl().slist_append(headers, line.c_str());
  }
  transfer->header_list = headers;
  curl().easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  transfer->resolve_list = resolve;
  (*core)->submit(transfer);
  return std::unique_ptr<HttpExchange>(new HttpExchange(*core, transfer));
}

}  // namespace morvane::net
