#include "web/browser_request_guard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <chrono>
#include <deque>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/send_http_request.hpp"
#include "net/url_host.hpp"
#include "utils/base64.hpp"
#include "utils/log.hpp"
#include "utils/system_error_text.hpp"
#include "utils/text.hpp"
#include "web/browser_texts.hpp"
#include "web/fetch_target_guard.hpp"

namespace morvane::web {
namespace {

constexpr std::size_t kWorkers = 6;
// Of the workers, what one tab may hold: a page that trickles leaves the
// others to every other tab.
constexpr std::size_t kWorkersPerTab = 2;
// A body is held whole, then once more as base64 and in the message: the
// caps keep the workers' sum small whatever the pages ask for.
constexpr std::uint64_t kDocumentBodyLimit = 16ull << 20;
constexpr std::uint64_t kResourceBodyLimit = 8ull << 20;
// From the request to the body's last byte, however slowly it comes.
constexpr auto kResourceTotalTimeout = std::chrono::seconds(20);

std::uint64_t body_limit(std::string_view resource_type) {
  return resource_type == "Document" || resource_type == "Script" || resource_type == "Stylesheet" ||
                 resource_type == "XHR" || resource_type == "Fetch"
             ? kDocumentBodyLimit
             : kResourceBodyLimit;
}

// The tab a paused request belongs to: its session when the event came
// through one, else its frame.
std::string tab_of(const nlohmann::json& params, const std::string& session) {
  return session.empty() ? params.value("frameId", std::string()) : session;
}

// Headers the fetch sets for itself: the connection's, and the encodings
// it decodes before the browser sees the body.
bool own_request_header(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower == "host" || lower == "connection" || lower == "content-length" || lower == "accept-encoding" ||
         lower == "keep-alive" || lower == "transfer-encoding" || lower == "upgrade" || lower.starts_with("proxy-");
}

bool own_response_header(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower == "content-encoding" || lower == "content-length" || lower == "transfer-encoding" ||
         lower == "connection" || lower == "keep-alive";
}

}  // namespace

struct BrowserRequestGuard::Core {
  struct Tab {
    std::deque<nlohmann::json> paused;
    std::size_t running = 0;
  };
  std::mutex mutex;
  std::condition_variable work;
  std::map<std::string, Tab> tabs;
  std::string last_served;  // tabs take turns, from the one after it
  bool stopping = false;
  std::weak_ptr<platform::DevToolsBrowser> browser;
  std::map<std::string, std::string> refusals;  // frame id -> refusal text

  void refuse(platform::DevToolsBrowser& to, const nlohmann::json& params, const std::string& reason) {
    if (params.value("resourceType", std::string()) == "Document") {
      std::lock_guard lock(mutex);
      refusals[params.value("frameId", std::string())] = reason;
    }
    (void)to.call("Fetch.failRequest", {{"requestId", params.value("requestId", std::string())},
                                        {"errorReason", "BlockedByClient"}});
  }

  void answer(const nlohmann::json& params) {
    auto to = browser.lock();
    if (!to) return;
    const nlohmann::json request = params.value("request", nlohmann::json::object());
    const std::string url = request.value("url", std::string());
    const std::string id = params.value("requestId", std::string());
    auto parts = net::url_parts(url);
    if (!parts) return refuse(*to, params, parts.error());
    auto approved = check_fetch_target(*parts, kBrowserGuardTexts);
    if (!approved) return refuse(*to, params, approved.error());

    net::HttpRequest out;
    out.method = request.value("method", std::string("GET"));
    out.url = url;
    const nlohmann::json sent_headers = request.value("headers", nlohmann::json::object());
    for (const auto& [name, value] : sent_headers.items())
      if (value.is_string() && !own_request_header(name)) out.headers.push_back({name, value.get<std::string>()});
    if (const auto entries = request.find("postDataEntries"); entries != request.end() && entries->is_array()) {
      for (const auto& entry : *entries)
        if (auto bytes = base64_decode(entry.value("bytes", std::string()))) out.body += *bytes;
    } else if (request.contains("postData") && request["postData"].is_string()) {
      out.body = request["postData"].get<std::string>();
    }
    // Only the approved addresses, never through a proxy that would resolve
    // the name again; redirects go back to the browser, whose next request
    // is checked in turn.
    out.use_environment_proxy = false;
    out.follow_redirects = false;
    out.resolve = std::move(approved->resolve);
    out.approved_addresses = std::move(approved->addresses);
    out.connect_timeout = std::chrono::seconds(15);
    out.idle_timeout = std::chrono::seconds(15);
    out.total_timeout = kResourceTotalTimeout;
    const std::uint64_t limit = body_limit(params.value("resourceType", std::string()));
    // The browser is not held while the body comes: a program that ends
    // meanwhile ends its browser and removes its folder.
    to.reset();
    auto response = net::send_http_request(std::move(out), limit + 1);
    to = browser.lock();
    if (!to) return;
    if (!response || response->body.size() > limit) {
      (void)to->call("Fetch.failRequest", {{"requestId", id}, {"errorReason", "Failed"}});
      return;
    }
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& header : response->headers)
      if (!own_response_header(header.name)) headers.push_back({{"name", header.name}, {"value", header.value}});
    std::string body = base64_encode(response->body);
    response->body = std::string();  // not kept beside its copy
    nlohmann::json fulfil = {{"requestId", id},
                             {"responseCode", response->status},
                             {"responseHeaders", std::move(headers)},
                             {"body", std::move(body)}};
    if (const auto phrase = net::status_reason(response->status); !phrase.empty()) fulfil["responsePhrase"] = phrase;
    if (!to->call("Fetch.fulfillRequest", std::move(fulfil)))
      (void)to->call("Fetch.failRequest", {{"requestId", id}, {"errorReason", "Failed"}});
  }

  // The next tab after the last one served that has a request waiting and
  // a worker to spare; none when every waiting tab has its share.
  std::map<std::string, Tab>::iterator next_tab() {
    if (tabs.empty()) return tabs.end();
    auto start = tabs.upper_bound(last_served);
    for (std::size_t seen = 0; seen < tabs.size(); ++seen, ++start) {
      if (start == tabs.end()) start = tabs.begin();
      if (!start->second.paused.empty() && start->second.running < kWorkersPerTab) return start;
    }
    return tabs.end();
  }

  void work_loop() {
    while (true) {
      nlohmann::json params;
      std::string tab;
      {
        std::unique_lock lock(mutex);
        auto next = tabs.end();
        work.wait(lock, [&] { return stopping || (next = next_tab()) != tabs.end(); });
        if (stopping) return;
        tab = last_served = next->first;
        params = std::move(next->second.paused.front());
        next->second.paused.pop_front();
        ++next->second.running;
      }
      try {
        answer(params);
      } catch (const std::exception& error) {
        log_line("browser", fmt::format("request guard failed: {}", error.what()));
      }
      {
        std::lock_guard lock(mutex);
        auto done = tabs.find(tab);
        if (done != tabs.end() && --done->second.running == 0 && done->second.paused.empty()) tabs.erase(done);
      }
      // A tab that had its share may now go on.
      work.notify_all();
    }
  }
};

BrowserRequestGuard::BrowserRequestGuard(std::shared_ptr<Core> core, int proxy_fd, int proxy_port)
    : core_(std::move(core)), proxy_fd_(proxy_fd), proxy_port_(proxy_port) {}

std::expected<std::shared_ptr<BrowserRequestGuard>, std::string> BrowserRequestGuard::create() {
  // Bound but never listening: a connection to it is refused at once, and
  // no other program can take the port while we hold it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_error_text(error));
  }
  auto core = std::make_shared<Core>();
  // The workers own the core: one still in a fetch when the guard goes
  // finds it intact, and its answer finds the browser gone.
  for (std::size_t i = 0; i < kWorkers; ++i) std::thread([core] { core->work_loop(); }).detach();
  return std::shared_ptr<BrowserRequestGuard>(new BrowserRequestGuard(core, fd, ntohs(address.sin_port)));
}

BrowserRequestGuard::~BrowserRequestGuard() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
    core_->tabs.clear();
  }
  core_->work.notify_all();
  if (proxy_fd_ >= 0) ::close(proxy_fd_);
}

std::vector<std::string> BrowserRequestGuard::chromium_arguments() const {
  return {fmt::format("--proxy-server=http://127.0.0.1:{}", proxy_port_), "--proxy-bypass-list=<-loopback>",
          "--force-webrtc-ip-handling-policy=disable_non_proxied_udp"};
}

platform::DevToolsEventHandler BrowserRequestGuard::event_handler() {
  return [core = core_](const std::string& method, const nlohmann::json& params, const std::string& session) {
    if (method != "Fetch.requestPaused") return;
    {
      std::lock_guard lock(core->mutex);
      if (core->stopping) return;
      core->tabs[tab_of(params, session)].paused.push_back(params);
    }
    core->work.notify_one();
  };
}

std::expected<void, std::string> BrowserRequestGuard::attach(const std::shared_ptr<platform::DevToolsBrowser>& browser) {
  {
    std::lock_guard lock(core_->mutex);
    core_->browser = browser;
  }
  auto enabled = browser->call("Fetch.enable", {{"patterns", {{{"urlPattern", "*"}, {"requestStage", "Request"}}}}});
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  return {};
}

std::optional<std::string> BrowserRequestGuard::take_refusal(const std::string& frame_id) {
  std::lock_guard lock(core_->mutex);
  const auto found = core_->refusals.find(frame_id);
  if (found == core_->refusals.end()) return std::nullopt;
  std::string text = std::move(found->second);
  core_->refusals.erase(found);
  return text;
}

bool browser_private_network_allowed() {
  const char* value = std::getenv("MORVANE_BROWSER_ALLOW_PRIVATE_NETWORK");
  if (value == nullptr) return false;
  const std::string_view text = value;
  return text == "1" || text == "true" || text == "TRUE" || text == "yes" || text == "YES";
}

}  // namespace morvane::web
