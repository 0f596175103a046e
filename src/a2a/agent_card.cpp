#include "a2a/agent_card.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <set>

#include <fmt/format.h>

#include "a2a/a2a_validation.hpp"
#include "a2a/card_reader.hpp"
#include "a2a/detail/thread_random.hpp"
#include "net/http_token.hpp"
#include "net/send_http_request.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::a2a {
namespace {

std::string lower_text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? ascii_lower(it->get<std::string>()) : std::string();
}

bool bad_value_byte(unsigned char c) { return (c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F; }

}  // namespace

std::string traceparent_value() {
  std::array<std::uint8_t, 24> bytes{};
  detail::fill_thread_random(bytes);
  const std::string hex = lower_hex(bytes);
  std::string value;
  value.reserve(55);
  value.append("00-").append(hex, 0, 32).append(1, '-').append(hex, 32, 16).append("-01");
  return value;
}

std::expected<void, std::string> configured_a2a_headers(net::HttpHeaders& headers,
                                                        const std::vector<ResolvedHeader>& resolved) {
  for (const auto& [name, value] : resolved) {
    if (!net::is_http_token(name)) return std::unexpected(fmt::format(fmt::runtime(kConfiguredHeaderInvalid), name));
    if (std::ranges::any_of(value, [](char c) { return bad_value_byte(static_cast<unsigned char>(c)); }))
      return std::unexpected(fmt::format(fmt::runtime(kConfiguredValueInvalid), name));
    headers.push_back({name, value});
  }
  return {};
}

std::expected<net::HttpRequest, std::string> a2a_request(const A2aAgentRecord& agent, std::string url,
                                                         const char* accept) {
  net::HttpRequest request;
  request.url = std::move(url);
  if (auto added = configured_a2a_headers(request.headers, agent.resolved_headers); !added)
    return std::unexpected(added.error());
  request.headers.push_back({"A2A-Version", "1.0"});
  request.headers.push_back({"Accept", accept});
  request.connect_timeout = std::chrono::seconds(15);
  request.total_timeout = std::chrono::seconds(agent.timeout_seconds);
  // The configured headers are the agent's credentials: a redirect must not
  // carry them to another address.
  request.follow_redirects = false;
  request.carries_credentials = !agent.resolved_headers.empty();
  request.accept_compressed = false;
  return request;
}

std::expected<FetchedAgentCard, std::string> fetch_agent_card(const A2aAgentRecord& agent) {
  if (auto url = check_a2a_url(agent.card_url); !url) return std::unexpected(url.error());
  auto request = a2a_request(agent, agent.card_url, "application/json");
  if (!request) return std::unexpected(std::move(request.error()));
  request->headers.push_back({"traceparent", traceparent_value()});
  auto response = net::send_http_request(std::move(*request), kCardByteLimit + 1);
  if (!response) return std::unexpected(fmt::format(fmt::runtime(kCardRequestFailed), response.error()));
  if (response->status < 200 || response->status > 299)
    return std::unexpected(fmt::format(fmt::runtime(kCardHttpStatus), response->status));
  if (response->body.size() > kCardByteLimit) return std::unexpected(fmt::format(fmt::runtime(kCardNotJson), kCardTooLarge));
  auto card = read_agent_card(response->body);
  if (!card) return std::unexpected(fmt::format(fmt::runtime(kCardNotJson), "the body is not a JSON document"));
  return FetchedAgentCard{std::move(response->body), std::move(*card)};
}

std::expected<void, std::string> check_security_schemes(const nlohmann::json& card,
                                                        const std::vector<ResolvedHeader>& resolved) {
  if (!card.is_object()) return {};
  auto security = card.find("security");
  if (security == card.end() || !security->is_array()) return {};
  const nlohmann::json empty = nlohmann::json::object();
  auto table_it = card.find("securitySchemes");
  const nlohmann::json& table = table_it != card.end() && table_it->is_object() ? *table_it : empty;
  std::set<std::string> configured;
  for (const auto& [name, value] : resolved) configured.insert(ascii_lower(name));

  for (const auto& requirement : *security) {
    if (!requirement.is_object()) continue;
    // nlohmann's object keeps its keys sorted by byte value.
    for (const auto& [scheme_name, unused] : requirement.items()) {
      auto defined = table.find(scheme_name);
      if (defined == table.end() || !defined->is_object()) continue;
      const std::string type = lower_text_member(*defined, "type");
      const std::string scheme = lower_text_member(*defined, "scheme");
      if (type == "mutualtls" || scheme == "mutualtls")
        return std::unexpected(fmt::format(fmt::runtime(kSchemeMtls), scheme_name));
      bool needs_authorization = (type == "http" && (scheme == "basic" || scheme == "bearer")) ||
                                 type == "oauth2" || type == "openidconnect";
      if (type == "apikey") {
        auto header = defined->find("name");
        if (header != defined->end() && header->is_string() && !header->get<std::string>().empty() &&
            !configured.contains(ascii_lower(header->get<std::string>())))
          return std::unexpected(fmt::format(fmt::runtime(kSchemeHeader), scheme_name, header->get<std::string>()));
      }
      if (needs_authorization && !configured.contains("authorization"))
        return std::unexpected(fmt::format(fmt::runtime(kSchemeAuthorization), scheme_name));
    }
  }
  return {};
}

std::expected<A2aAgentCardSummary, std::string> validate_agent_card(const std::string& agent_id,
                                                                    const std::string& configured_name,
                                                                    const nlohmann::json& card) {
  if (!card.is_object()) return std::unexpected(kCardNotObject);
  auto interfaces = card.find("supportedInterfaces");
  if (interfaces == card.end() || !interfaces->is_array()) return std::unexpected(kCardNoInterfaces);
  const nlohmann::json* selected = nullptr;
  for (const auto& entry : *interfaces) {
    if (!entry.is_object()) continue;
    auto binding = entry.find("protocolBinding");
    auto version = entry.find("protocolVersion");
    auto url = entry.find("url");
    if (binding == entry.end() || !binding->is_string() || ascii_lower(binding->get<std::string>()) != "jsonrpc")
      continue;
    if (version == entry.end() || !version->is_string() || version->get<std::string>() != "1.0") continue;
    if (url == entry.end() || !url->is_string()) continue;
    selected = &entry;
    break;
  }
  if (!selected) return std::unexpected(kCardNoJsonRpc);
  const std::string url = (*selected)["url"].get<std::string>();
  if (auto checked = check_a2a_url(url); !checked) return std::unexpected(checked.error());

  A2aAgentCardSummary summary;
  summary.agent_id = agent_id;
  summary.selected_interface_url = url;
  summary.protocol_version = "1.0";
  summary.protocol_binding = "JSONRPC";
  if (auto caps = card.find("capabilities"); caps != card.end() && caps->is_object()) {
    for (const auto& [name, value] : caps->items())
      if ((value.is_boolean() && value.get<bool>()) || value.is_array() || value.is_object())
        summary.capabilities.push_back(name);
    std::ranges::sort(summary.capabilities);
  }
  auto name = card.find("name");
  summary.name = name != card.end() && name->is_string() && !trim_unicode_whitespace(name->get<std::string>()).empty()
                     ? name->get<std::string>()
                     : configured_name;
  if (auto description = card.find("description"); description != card.end() && description->is_string())
    summary.description = description->get<std::string>();
  if (auto skills = card.find("skills"); skills != card.end() && skills->is_array()) {
    for (const auto& skill : *skills) {
      if (skill.is_string()) {
        summary.skills.push_back(skill.get<std::string>());
      } else if (skill.is_object()) {
        for (const char* key : {"name", "id"}) {
          auto it = skill.find(key);
          if (it != skill.end() && it->is_string()) {
            summary.skills.push_back(it->get<std::string>());
            break;
          }
        }
      }
    }
    std::ranges::sort(summary.skills);
    summary.skills.erase(std::unique(summary.skills.begin(), summary.skills.end()), summary.skills.end());
  }
  if (auto schemes = card.find("securitySchemes"); schemes != card.end()) {
    summary.security_schemes = *schemes;
  } else if (auto security = card.find("security"); security != card.end()) {
    summary.security_schemes = *security;
  }
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  summary.updated_at = std::move(*now);
  return summary;
}

}  // namespace morvane::a2a
