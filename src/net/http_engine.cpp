#include "net/http_engine.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "net/detail/driver_pool.hpp"
#include "net/detail/header_check.hpp"
#include "net/detail/multi_driver.hpp"
#include "net/detail/transfer.hpp"
#include "utils/async/io_thread.hpp"
#include "utils/async/panic.hpp"
#include "utils/async/wakeup.hpp"

namespace morvane::net {

namespace {

const CurlLibrary& curl() { return detail::loaded_curl(); }

// The engine the exit handler stops (the process has one, never destroyed).
std::atomic<detail::EngineCore*> g_exit_core{nullptr};

}  // namespace

namespace detail {

namespace {

bool is_method_token(std::string_view method) {
  if (method.empty()) return false;
  return std::all_of(method.begin(), method.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

// The engine thread with its driver, the queues other threads hand it
// transfers through, and the idle drivers of blocking exchanges.
class EngineCore {
 public:
  EngineCore() {
    thread_ = std::thread([this] { async::run_guarded([this] { run(); }); });
    pthread_setname_np(thread_.native_handle(), "morvane-http");
  }

  // Ends the engine thread after its current turn and waits for it, and
  // keeps every driver from calling libcurl again; the transfers left are
  // abandoned. For the process exit only.
  void stop_for_exit() {
    stopping_.store(true);
    MultiDriver::stop_all_for_exit();
    driver_.wakeup();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  void submit(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      adds_.push_back(std::move(transfer));
    }
    driver_.wakeup();
  }

  void abort(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      removes_.push_back(std::move(transfer));
    }
    driver_.wakeup();
  }

  void resume(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      resumes_.push_back(std::move(transfer));
    }
    driver_.wakeup();
  }

  DriverPool& drivers() { return drivers_; }

  std::expected<void, std::string> set_extra_ca_file(const std::string& path) {
    std::vector<void*> loaded;
    if (!path.empty()) {
      FILE* file = std::fopen(path.c_str(), "r");
      if (file == nullptr) return std::unexpected(fmt::format("cannot open CA file {}", path));
      while (void* cert = curl().read_pem_certificate(file)) loaded.push_back(cert);
      std::fclose(file);
      if (loaded.empty()) return std::unexpected(fmt::format("no certificate in CA file {}", path));
    }
    std::lock_guard lock(ca_mutex_);
    for (void* cert : extra_cas_) curl().free_certificate(cert);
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
    for (void* cert : core->extra_cas_) curl().trust_certificate(ssl_ctx, cert);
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
      for (auto& transfer : adds) driver_.add(std::move(transfer));
      for (auto& transfer : removes) driver_.abandon(transfer);
      for (auto& transfer : resumes) driver_.resume(transfer);
      driver_.poll(driver_.perform());
    }
  }

  MultiDriver driver_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Transfer>> adds_, removes_, resumes_;
  DriverPool drivers_;
  std::mutex ca_mutex_;
  std::vector<void*> extra_cas_;  // X509 certificates of the module's OpenSSL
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

std::optional<std::expected<std::optional<std::string>, HttpError>> take_chunk_locked(Transfer& transfer,
                                                                                      bool& wants_resume) {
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

// The process is exiting: the reader stays here, as it would behind the
// stopped engine thread, rather than go on among objects being destroyed.
[[noreturn]] void park_for_exit() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Blocks until `take` (called with the transfer's lock held) has an
// answer. With a driver of its own the waiting thread moves the transfer on
// itself, with no hand-off to the engine thread and back; otherwise it
// sleeps until the engine thread has news. Without a token (`cancel` null)
// nothing can end the wait early, and no callback is registered.
template <class Take>
auto wait_on(const std::shared_ptr<Transfer>& transfer, const std::shared_ptr<detail::MultiDriver>& driver,
             const async::CancellationToken* cancel, Take take) -> typename decltype(take())::value_type {
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->is_cancelled(); };
  async::CancelCallback hook;
  if (driver) {
    if (cancel != nullptr) hook = cancel->on_cancel([driver] { driver->wakeup(); });
    for (;;) {
      {
        std::lock_guard lock(transfer->mutex);
        if (cancelled()) return std::unexpected(cancelled_error());
        if (auto ready = take()) return std::move(*ready);
      }
      if (detail::MultiDriver::stopped_for_exit()) park_for_exit();
      const auto wait = driver->perform();
      {
        std::lock_guard lock(transfer->mutex);
        if (cancelled()) return std::unexpected(cancelled_error());
        if (auto ready = take()) return std::move(*ready);
      }
      driver->poll(wait);
    }
  }
  if (cancel != nullptr) {
    hook = cancel->on_cancel([transfer] {
      std::lock_guard lock(transfer->mutex);
      transfer->changed.notify_all();
    });
  }
  std::unique_lock lock(transfer->mutex);
  for (;;) {
    if (cancelled()) return std::unexpected(cancelled_error());
    if (auto ready = take()) return std::move(*ready);
    transfer->changed.wait(lock);
  }
}

// The blocking waits; a null token never fires.
std::expected<HttpHead, HttpError> wait_for_head(const std::shared_ptr<Transfer>& transfer,
                                                 const std::shared_ptr<detail::MultiDriver>& driver,
                                                 const async::CancellationToken* cancel) {
  async::assert_not_io_thread("HttpExchange::wait_head");
  return wait_on(transfer, driver, cancel, [&] { return take_head(*transfer); });
}

std::expected<std::optional<std::string>, HttpError> wait_for_chunk(const std::shared_ptr<Transfer>& transfer,
                                                                    const std::shared_ptr<detail::MultiDriver>& driver,
                                                                    const async::CancellationToken* cancel,
                                                                    bool& wants_resume) {
  async::assert_not_io_thread("HttpExchange::wait_chunk");
  return wait_on(transfer, driver, cancel, [&] { return take_chunk_locked(*transfer, wants_resume); });
}

const HttpError kAsyncReadOfBlockingExchange{HttpErrorKind::invalid_request,
                                             "invalid request: a blocking exchange is read with its blocking waits"};

}  // namespace

HttpExchange::HttpExchange(std::shared_ptr<detail::EngineCore> core, std::shared_ptr<detail::Transfer> transfer,
                           std::shared_ptr<detail::MultiDriver> driver, std::string origin)
    : core_(std::move(core)), transfer_(std::move(transfer)), driver_(std::move(driver)), origin_(std::move(origin)) {}

HttpExchange::~HttpExchange() {
  if (driver_) {
    driver_->abandon(transfer_);
    core_->drivers().give_back(std::move(origin_), std::move(driver_));
    return;
  }
  bool finished = false;
  {
    std::lock_guard lock(transfer_->mutex);
    finished = transfer_->finished;
  }
  if (!finished) core_->abort(transfer_);
}

void HttpExchange::resume() {
  if (driver_) {
    driver_->resume(transfer_);
  } else {
    core_->resume(transfer_);
  }
}

boost::asio::awaitable<std::expected<HttpHead, HttpError>> HttpExchange::head(async::CancellationToken cancel) {
  if (driver_) co_return std::unexpected(kAsyncReadOfBlockingExchange);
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
  if (driver_) co_return std::unexpected(kAsyncReadOfBlockingExchange);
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
    if (wants_resume) resume();
    if (ready) co_return std::move(*ready);
    auto hook = cancel.on_cancel([wakeup] { wakeup->wake(); });
    co_await async::detail::suspend(wakeup);
  }
}

std::expected<HttpHead, HttpError> HttpExchange::wait_head() { return wait_for_head(transfer_, driver_, nullptr); }

std::expected<std::optional<std::string>, HttpError> HttpExchange::wait_chunk() {
  bool wants_resume = false;
  auto chunk = wait_for_chunk(transfer_, driver_, nullptr, wants_resume);
  if (wants_resume) resume();
  return chunk;
}

std::expected<HttpHead, HttpError> HttpExchange::wait_head(const async::CancellationToken& cancel) {
  return wait_for_head(transfer_, driver_, &cancel);
}

std::expected<std::optional<std::string>, HttpError> HttpExchange::wait_chunk(const async::CancellationToken& cancel) {
  bool wants_resume = false;
  auto chunk = wait_for_chunk(transfer_, driver_, &cancel, wants_resume);
  if (wants_resume) resume();
  return chunk;
}

HttpEngine::HttpEngine() = default;

std::expected<std::shared_ptr<detail::EngineCore>, std::string> HttpEngine::core() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (core_) return core_;
  auto library = curl_library();
  if (!library) return std::unexpected(std::move(library.error()));
  detail::set_loaded_curl(*library);
  core_ = std::make_shared<detail::EngineCore>();
  // OpenSSL frees its locks and tables in an exit handler of its own, while
  // the engine thread may still be closing a TLS connection (a stream given
  // up just before the exit). Exit handlers run in reverse order: OpenSSL's
  // is registered by its initialisation here at the latest, so ours, added
  // after it, stops the engine thread first.
  (*library)->tls_init();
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


std::expected<void, HttpError> HttpEngine::check(const HttpRequest& request) {
  if (auto valid = check_headers(request.headers); !valid) {
    return std::unexpected(HttpError{HttpErrorKind::invalid_request, valid.error()});
  }
  if (!detail::is_method_token(request.method)) {
    return std::unexpected(HttpError{HttpErrorKind::invalid_request, "invalid method"});
  }
  return {};
}

namespace {

constexpr long upload_buffer_bytes = 1L << 20;

// The shape of a request whose options a kept handle may hold over.
std::optional<detail::EasyShape> easy_shape(const HttpRequest& request, bool follow, bool extra_cas) {
  const bool post = request.method == "POST";
  if ((!post && (request.method != "GET" || !sent_body(request).empty())) || !request.resolve.empty() ||
      !request.approved_addresses.empty())
    return std::nullopt;
  return detail::EasyShape{post,
                           request.https_only,
                           request.accept_compressed,
                           request.use_environment_proxy,
                           follow,
                           request.max_redirects,
                           static_cast<long>(request.connect_timeout.count()),
                           static_cast<long>(request.total_timeout.count()),
                           extra_cas};
}

// Every option but those pointing into the transfer and a POST's body: what
// a kept handle holds over for the next request of the same shape.
void set_options(CURL* easy, HttpRequest& request, detail::Transfer& transfer,
                 const std::shared_ptr<detail::EngineCore>& core) {
  const char* protocols = request.https_only ? "https" : "http,https";
  curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.accept_compressed) curl().easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &detail::MultiDriver::on_header);
  curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &detail::MultiDriver::on_body);
  curl().easy_setopt(easy, CURLOPT_PREREQFUNCTION, &detail::MultiDriver::on_connected);
  curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, transfer.follow ? 1L : 0L);
  curl().easy_setopt(easy, CURLOPT_MAXREDIRS, request.max_redirects);
  if (request.connect_timeout.count() > 0) {
    curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (request.total_timeout.count() > 0) {
    curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  if (!request.use_environment_proxy) curl().easy_setopt(easy, CURLOPT_PROXY, "");
  if (!request.approved_addresses.empty()) {
    transfer.approved_addresses = std::move(request.approved_addresses);
    curl().easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl().easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_slist* resolve = nullptr;
  for (const auto& entry : request.resolve) resolve = curl().slist_append(resolve, entry.c_str());
  if (resolve != nullptr) curl().easy_setopt(easy, CURLOPT_RESOLVE, resolve);
  transfer.resolve_list = resolve;
#ifdef MORVANE_TESTING
  if (core->has_extra_cas()) {
    curl().easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl().easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &detail::EngineCore::add_extra_cas);
    curl().easy_setopt(easy, CURLOPT_SSL_CTX_DATA, core.get());
  }
#else
  (void)core;
#endif

  // A GET with a body (polling sources may send one) goes as a custom method.
  if (request.method == "GET" && transfer.body().empty()) {
    curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // A body past 64 KB goes out one buffer per turn of the driver: a long
    // model request of some MB would take dozens of turns at the default.
    // The buffer is made only for such bodies, and a kept handle keeps it.
    curl().easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, upload_buffer_bytes);
    // A POST's body is set with the per-request options.
    if (request.method != "POST" && !transfer.body().empty()) {
      curl().easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.body().data());
      curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.body().size()));
    }
  }
}

}  // namespace

std::expected<std::shared_ptr<detail::Transfer>, HttpError> HttpEngine::prepare(
    HttpRequest& request, NetworkPermit permit, const std::shared_ptr<detail::EngineCore>& core,
    detail::MultiDriver* driver) {
  auto transfer = std::make_shared<Transfer>();
  const bool follow = redirects_allowed(request);
  bool extra_cas = false;
#ifdef MORVANE_TESTING
  extra_cas = core->has_extra_cas();
#endif
  detail::MultiDriver::Easy easy_handle{nullptr, false};
  if (driver != nullptr) {
    transfer->shape = easy_shape(request, follow, extra_cas);
    easy_handle = driver->new_easy(transfer->shape);
  } else {
    easy_handle.handle = curl().easy_init();
  }
  CURL* easy = easy_handle.handle;
  if (easy == nullptr) return std::unexpected(HttpError{HttpErrorKind::other, "could not create a transfer"});
  transfer->easy = easy;
  transfer->permit.emplace(std::move(permit));
  transfer->idle_timeout = request.idle_timeout;
  transfer->follow = follow;
  transfer->request_body = std::move(request.body);
  transfer->shared_body = std::move(request.shared_body);

  curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errbuf);
  curl().easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl().easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl().easy_setopt(easy, CURLOPT_PREREQDATA, transfer.get());
  if (!easy_handle.reused) set_options(easy, request, *transfer, core);
  if (request.method == "POST") {
    curl().easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body().data());
    curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->body().size()));
  }

  // The lines in one buffer and the list in one array, rather than two
  // allocations per line.
  std::string& lines = transfer->header_lines;
  std::size_t length = 0;
  for (const auto& header : request.headers) length += header.name.size() + header.value.size() + 3;
  lines.reserve(length + 8);
  // Without this curl waits for a "100 Continue" before larger bodies.
  if (!transfer->body().empty()) lines.append("Expect:").push_back('\0');
  for (const auto& header : request.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    lines.append(header.name);
    if (header.value.empty()) {
      lines.push_back(';');
    } else {
      lines.append(": ").append(header.value);
    }
    lines.push_back('\0');
  }
  // Linked once the buffer is complete: nothing moves it afterwards.
  auto& nodes = transfer->header_nodes;
  nodes.reserve(request.headers.size() + 1);
  for (std::size_t at = 0; at < lines.size(); at = lines.find('\0', at) + 1)
    nodes.push_back(curl_slist{lines.data() + at, nullptr});
  for (std::size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i].next = &nodes[i + 1];
  curl().easy_setopt(easy, CURLOPT_HTTPHEADER, nodes.empty() ? nullptr : nodes.data());
  return transfer;
}

std::expected<std::unique_ptr<HttpExchange>, HttpError> HttpEngine::start(HttpRequest request, NetworkPermit permit) {
  if (auto valid = check(request); !valid) return std::unexpected(std::move(valid.error()));
  auto core = this->core();
  if (!core) return std::unexpected(HttpError{HttpErrorKind::other, std::move(core.error())});
  auto transfer = prepare(request, std::move(permit), *core);
  if (!transfer) return std::unexpected(std::move(transfer.error()));
  (*core)->submit(*transfer);
  return std::unique_ptr<HttpExchange>(new HttpExchange(std::move(*core), std::move(*transfer)));
}

std::expected<std::unique_ptr<HttpExchange>, HttpError> HttpEngine::start_blocking(HttpRequest request,
                                                                                  NetworkPermit permit) {
  if (auto valid = check(request); !valid) return std::unexpected(std::move(valid.error()));
  auto core = this->core();
  if (!core) return std::unexpected(HttpError{HttpErrorKind::other, std::move(core.error())});
  std::string origin(detail::url_origin(request.url));
  auto driver = (*core)->drivers().take(origin);
  auto transfer = prepare(request, std::move(permit), *core, driver.get());
  if (!transfer) {
    (*core)->drivers().give_back(std::move(origin), std::move(driver));
    return std::unexpected(std::move(transfer.error()));
  }
  driver->add(*transfer);
  return std::unique_ptr<HttpExchange>(
      new HttpExchange(std::move(*core), std::move(*transfer), std::move(driver), std::move(origin)));
}

}  // namespace morvane::net
