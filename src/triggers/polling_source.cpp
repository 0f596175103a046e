/*
 * Takes one observation from a polling trigger's source and decides whether it differs from the
 * key stored before. evaluate_polling_source picks the source by its type, observe_http or
 * observe_tool returns its JSON, and detect_poll_change reduces that to a key and compares it. The
 * stored keys come in as arguments and the new one goes back in the PollObservation, so saving it
 * is up to the caller. A failed request ends with error text before any comparison and so yields
 * no new key.
 */
#include "triggers/polling_source.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "connections/connected_tool_executor.hpp"
#include "net/send_http_request.hpp"
#include "net/url_host.hpp"
#include "utils/json/canonical.hpp"
#include "utils/json/decode_json_body.hpp"
#include "utils/json/json_pointer.hpp"
#include "utils/sha256.hpp"
#include "web/fetch_target_guard.hpp"
#include "web/http_response_helpers.hpp"

namespace morvane::triggers {
namespace {

struct Timeouts {
  std::chrono::milliseconds connect = kPollingConnectTimeout;
  std::chrono::milliseconds total = kPollingTotalTimeout;
};

Timeouts polling_timeouts() {
  Timeouts timeouts;
#ifdef MORVANE_TESTING
  // Test builds shorten the wait for a silent source.
  if (const char* value = std::getenv("MORVANE_TEST_POLL_TIMEOUT_MS"); value != nullptr && *value != '\0') {
    const long ms = std::strtol(value, nullptr, 10);
    if (ms > 0) {
      timeouts.total = std::chrono::milliseconds(ms);
      // Keeps the connect limit within the total: a total of 500 ms also cuts connecting to 500
      // ms, while 20,000 ms leaves it at 10,000.
      timeouts.connect = std::min(timeouts.connect, timeouts.total);
    }
  }
#endif
  return timeouts;
}

std::expected<nlohmann::json, std::string> observe_tool(const std::optional<connections::InternalToolService>& tools,
                                                        const nlohmann::json& source,
                                                        const async::CancellationToken* cancel) {
  // For a source that is no object, end() is only a placeholder; the next test checks is_object()
  // again before it looks at the iterator.
  const auto capability = source.is_object() ? source.find("capabilityId") : source.end();
  if (!source.is_object() || capability == source.end() || !capability->is_string())
    return std::unexpected(std::string(kPollingToolNeedsCapability));
  const std::string tool_id = capability->get<std::string>();
  const auto arguments = source.find("arguments");
  // Missing arguments become an empty object; a member that is present, even null, is passed on as
  // it is.
  const nlohmann::json args = arguments != source.end() ? *arguments : nlohmann::json::object();
  // Tested after capabilityId, so a faulty config is reported even when there is no tool service.
  if (!tools) return std::unexpected(fmt::format(fmt::runtime(connections::kConnectedToolNotImplemented), tool_id));
  return connections::run_internal_tool(*tools, tool_id, args, cancel);
}

// The source is an object here, since the caller finds the type "http" or "api" only in one. The
// steps run in order: config checks, target check, request, HTTP status, then JSON decoding, and
// the first failure is the result.
std::expected<nlohmann::json, std::string> observe_http(const nlohmann::json& source,
                                                        const async::CancellationToken* cancel) {
  const auto url = source.find("url");
  if (url == source.end() || !url->is_string()) return std::unexpected(std::string(kHttpPollingNeedsUrl));
  const auto method_member = source.find("method");
  // A missing or non-string method means GET. Case is folded before the check, so "post" is
  // accepted and sent as "POST".
  std::string method =
      method_member != source.end() && method_member->is_string() ? method_member->get<std::string>() : "GET";
  for (char& c : method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (method != "GET" && method != "POST") return std::unexpected(fmt::format(fmt::runtime(kUnsupportedPollingMethod), method));

  // Only public http(s) targets, reached at the addresses approved here and
  // never through a proxy that would resolve the name again.
  auto parts = net::url_parts(url->get<std::string>());
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto target = web::check_fetch_target(*parts);
  if (!target) return std::unexpected(std::move(target.error()));

  const Timeouts timeouts = polling_timeouts();
  net::HttpRequest request;
  request.method = method;
  request.url = url->get<std::string>();
  // A redirect could lead to a target that check_fetch_target has not approved.
  request.follow_redirects = false;
  request.connect_timeout = timeouts.connect;
  request.total_timeout = timeouts.total;
  request.use_environment_proxy = false;
  request.resolve = std::move(target->resolve);
  request.approved_addresses = std::move(target->addresses);
  if (const auto headers = source.find("headers"); headers != source.end() && headers->is_object()) {
    // Headers whose value is not a string are left out without an error.
    for (const auto& [name, value] : headers->items())
      if (value.is_string()) request.headers.push_back({name, value.get<std::string>()});
  }
  // A body member is sent as JSON whatever the method, even if it is null. The default content
  // type is added only when the configured headers have none.
  if (const auto body = source.find("body"); body != source.end()) {
    request.body = morvane::json::canonical_json(*body);
    if (!net::find_header(request.headers, "content-type"))
      request.headers.push_back({"Content-Type", "application/json"});
  }
  auto response = cancel != nullptr ? net::send_http_request(std::move(request), kPollingResponseBytes, *cancel)
                                    : net::send_http_request(std::move(request), kPollingResponseBytes);
  if (!response) return std::unexpected(std::move(response.error()));
  auto passed = web::error_for_http_status(std::move(*response));
  if (!passed) return std::unexpected(std::move(passed.error()));
  return morvane::json::decode_json_body<nlohmann::json>(std::move(passed->body));
}

}  // namespace

PollObservation detect_poll_change(const nlohmann::json& config, nlohmann::json observed,
                                   const std::optional<std::string>& stored_cursor_json,
                                   const std::optional<std::string>& stored_response_hash) {
  const auto first = config.find("fireOnFirstObservation");
  // Only a literal true counts; the text "true" or the number 1 does not.
  const bool fire_on_first = first != config.end() && first->is_boolean() && first->get<bool>();
  const nlohmann::json* selected = nullptr;
  if (const auto detection = config.find("changeDetection"); detection != config.end() && detection->is_object()) {
    if (const auto pointer = detection->find("jsonPointer"); pointer != detection->end() && pointer->is_string())
      selected = morvane::json::select_json_pointer(observed, pointer->get_ref<const std::string&>());
  }
  PollObservation observation;
  // A pointer that is missing, not a string, or selects nothing leads to the hash of the whole
  // observation, compared with the stored hash and not with the stored cursor.
  if (selected != nullptr) {
    std::string key = morvane::json::canonical_json(*selected);
    // With a stored key the texts are compared: stored "3" against a selected 4 is a change. With
    // none, this is the first observation in this mode and fireOnFirstObservation decides.
    observation.changed = stored_cursor_json ? *stored_cursor_json != key : fire_on_first;
    observation.cursor_json = std::move(key);
  } else {
    std::string key = sha256_hex(morvane::json::canonical_json(observed));
    observation.changed = stored_response_hash ? *stored_response_hash != key : fire_on_first;
    observation.response_hash = std::move(key);
  }
  // Moved only after the key is made, because both branches still read `observed`.
  observation.value = std::move(observed);
  return observation;
}

std::expected<PollObservation, std::string> evaluate_polling_source(
    const std::optional<connections::InternalToolService>& tools, const nlohmann::json& config,
    const std::optional<std::string>& stored_cursor_json, const std::optional<std::string>& stored_response_hash,
    const async::CancellationToken* cancel) {
  const auto source = config.is_object() ? config.find("source") : config.end();
  if (!config.is_object() || source == config.end()) return std::unexpected(std::string(kPollingNeedsSource));
  const auto type_member = source->is_object() ? source->find("type") : source->end();
  // A source without a string type counts as "tool". That includes a source that is no object,
  // which observe_tool then refuses for lack of a capabilityId.
  const std::string type =
      source->is_object() && type_member != source->end() && type_member->is_string() ? type_member->get<std::string>()
                                                                                      : "tool";
  std::expected<nlohmann::json, std::string> observed;
  if (type == "http" || type == "api") observed = observe_http(*source, cancel);
  else if (type == "tool") observed = observe_tool(tools, *source, cancel);
  else return std::unexpected(fmt::format(fmt::runtime(kUnsupportedPollingSourceType), type));
  if (!observed) return std::unexpected(std::move(observed.error()));
  return detect_poll_change(config, std::move(*observed), stored_cursor_json, stored_response_hash);
}

}  // namespace morvane::triggers
