/*
 * Fetches an agent's card over HTTP and turns it into the summary that is kept, checking it on the
 * way. a2a_request builds the common request with the configured headers, and fetch_agent_card
 * sends it and parses the answer. The security check compares the card's demands with the
 * configured headers, while validate_agent_card checks the interface and extracts the summary. The
 * two checks are independent of each other, and each also accepts plain JSON, which it first
 * converts to an AgentCard.
 */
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
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::a2a {
namespace {

// Missing and non-text members both give the empty string, which equals none of the type or scheme
// names compared later.
std::string lower_text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? ascii_lower(it->get<std::string>()) : std::string();
}

// Refuses control bytes except tab (0x09). Carriage return and line feed are among them, since
// they would end the header line; bytes from 0x80 up pass.
bool bad_value_byte(unsigned char c) { return (c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F; }

}  // namespace

// Builds a fresh W3C traceparent on each call from 24 random bytes: 16 for the trace id and 8 for
// the parent id. The string starts as 55 hyphens, so only the digits have to be written.
std::string traceparent_value() {
  std::array<std::uint8_t, 24> bytes{};
  detail::fill_thread_random(bytes);
  constexpr const char* kDigits = "0123456789abcdef";
  // "00-", the 32 digits of the trace id, "-", the 16 of the parent id, "-01".
  std::string value(55, '-');
  value[0] = value[1] = value[53] = '0';
  value[54] = '1';
  std::size_t at = 3;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // After 16 bytes `at` is 3 + 32 = 35, the place of a hyphen; stepping over it starts the
    // parent id at 36, which ends at 51.
    if (i == 16) ++at;
    value[at++] = kDigits[bytes[i] >> 4];
    value[at++] = kDigits[bytes[i] & 0x0F];
  }
  return value;
}

// Appends in the order given and stops at the first bad header, leaving earlier ones in `headers`;
// on an error the caller should discard the list. The messages name the header but not its value,
// which may be secret.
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
  // Room for the caller's own headers and the traceparent too.
  request.headers.reserve(agent.resolved_headers.size() + 5);
  // Names and values are checked again here because the resolved headers are what actually goes
  // out.
  if (auto added = configured_a2a_headers(request.headers, agent.resolved_headers); !added)
    return std::unexpected(added.error());
  request.headers.push_back({"A2A-Version", "1.0"});
  request.headers.push_back({"Accept", accept});
  request.connect_timeout = std::chrono::seconds(15);
  // Covers the whole exchange, with the agent's own setting as the limit, while connecting has its
  // fixed 15 seconds.
  request.total_timeout = std::chrono::seconds(agent.timeout_seconds);
  // The configured headers are the agent's credentials: a redirect must not
  // carry them to another address.
  request.follow_redirects = false;
  request.carries_credentials = !agent.resolved_headers.empty();
  request.accept_compressed = false;
  return request;
}

std::expected<FetchedAgentCard, std::string> fetch_agent_card(const A2aAgentRecord& agent) {
  // The URL rule is applied before the request is built, so the credentials never go to an address
  // that fails it.
  if (auto url = check_a2a_url(agent.card_url); !url) return std::unexpected(url.error());
  auto request = a2a_request(agent, agent.card_url, "application/json");
  if (!request) return std::unexpected(std::move(request.error()));
  request->headers.push_back({"traceparent", traceparent_value()});
  // One byte above the limit lets the size check below tell a body of exactly kCardByteLimit from
  // a longer one.
  auto response = net::send_http_request(std::move(*request), kCardByteLimit + 1);
  if (!response) return std::unexpected(fmt::format(fmt::runtime(kCardRequestFailed), response.error()));
  // With redirects not followed, a 3xx answer ends here as an error too.
  if (response->status < 200 || response->status > 299)
    return std::unexpected(fmt::format(fmt::runtime(kCardHttpStatus), response->status));
  if (response->body.size() > kCardByteLimit) return std::unexpected(fmt::format(fmt::runtime(kCardNotJson), kCardTooLarge));
  // Placed once: the card's texts point into it.
  auto text = std::make_shared<const std::string>(std::move(response->body));
  // `card` refers into *text, so both are returned together. Moving the shared_ptr leaves the
  // string where it is, and those references stay valid.
  auto card = read_agent_card(*text);
  if (!card) return std::unexpected(fmt::format(fmt::runtime(kCardNotJson), "the body is not a JSON document"));
  return FetchedAgentCard{std::move(text), std::move(*card)};
}

// Tells early whether the configured headers lack something the card's security list asks for. It
// looks at header names, not at whether a value would be accepted. A card without a security array
// demands nothing, and scheme names without an object definition are passed over.
std::expected<void, std::string> check_security_schemes(const AgentCard& card,
                                                        const std::vector<ResolvedHeader>& resolved) {
  if (!card.is_object || !card.security || !card.security->is_array()) return {};
  // Stands in for a missing or malformed scheme table, so every lookup simply finds nothing. It
  // has to outlive `table`, which may refer to it.
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& table =
      card.security_schemes && card.security_schemes->is_object() ? *card.security_schemes : empty;
  std::set<std::string> configured;
  // Header names are case-insensitive, so both sides are lowered: a configured "x-api-key" meets a
  // scheme that names "X-API-Key".
  for (const auto& [name, value] : resolved) configured.insert(ascii_lower(name));

  for (const auto& requirement : *card.security) {
    if (!requirement.is_object()) continue;
    // nlohmann's object keeps its keys sorted by byte value.
    for (const auto& [scheme_name, unused] : requirement.items()) {
      auto defined = table.find(scheme_name);
      if (defined == table.end() || !defined->is_object()) continue;
      const std::string type = lower_text_member(*defined, "type");
      const std::string scheme = lower_text_member(*defined, "scheme");
      // Mutual TLS is refused whatever is configured, because it needs a client certificate and no
      // header can stand in for one.
      if (type == "mutualtls" || scheme == "mutualtls")
        return std::unexpected(fmt::format(fmt::runtime(kSchemeMtls), scheme_name));
      // These types send their credential in the Authorization header. Another HTTP scheme, such
      // as digest, sets no demand here.
      bool needs_authorization = (type == "http" && (scheme == "basic" || scheme == "bearer")) ||
                                 type == "oauth2" || type == "openidconnect";
      if (type == "apikey") {
        // The header is known only by the name the scheme gives; without a non-empty text name
        // there is nothing to compare.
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

std::expected<void, std::string> check_security_schemes(const nlohmann::json& card,
                                                        const std::vector<ResolvedHeader>& resolved) {
  // The converted card is a temporary that lives until the call returns, which is long enough
  // because the result holds only an error text.
  return check_security_schemes(agent_card_of(card), resolved);
}

std::expected<A2aAgentCardSummary, std::string> validate_agent_card(const std::string& agent_id,
                                                                    const std::string& configured_name,
                                                                    const AgentCard& card) {
  // The order decides which error is reported: not an object, then no interfaces, then no JSON-RPC
  // interface, and last a URL that breaks the rule.
  if (!card.is_object) return std::unexpected(kCardNotObject);
  if (!card.has_interfaces) return std::unexpected(kCardNoInterfaces);
  if (!card.jsonrpc_url) return std::unexpected(kCardNoJsonRpc);
  // The interface URL comes from the remote card, so it must pass the same rule as the configured
  // card URL before it is stored.
  if (auto checked = check_a2a_url(*card.jsonrpc_url); !checked) return std::unexpected(checked.error());

  A2aAgentCardSummary summary;
  summary.agent_id = agent_id;
  summary.selected_interface_url = *card.jsonrpc_url;
  summary.protocol_version = "1.0";
  summary.protocol_binding = "JSONRPC";
  summary.capabilities.assign(card.capabilities.begin(), card.capabilities.end());
  // A missing or blank card name gives way to the configured one; any other is kept as sent,
  // blanks around it included.
  summary.name = card.name && !trim_unicode_whitespace(*card.name).empty() ? std::string(*card.name) : configured_name;
  if (card.description) summary.description = std::string(*card.description);
  // A copy of the views is sorted, as the card is const; the texts themselves are copied only when
  // assigned to the summary.
  std::vector<std::string_view> skills = card.skills;
  // std::unique drops only equal neighbours, so sorting must come first: "b", "a", "b" becomes
  // "a", "b".
  std::ranges::sort(skills);
  skills.erase(std::unique(skills.begin(), skills.end()), skills.end());
  summary.skills.assign(skills.begin(), skills.end());
  // The scheme definitions win over the bare requirements list; with neither, the summary's member
  // keeps its initial value.
  if (card.security_schemes) {
    summary.security_schemes = *card.security_schemes;
  } else if (card.security) {
    summary.security_schemes = *card.security;
  }
  // A summary is not returned without its timestamp, so a failing clock read fails the validation.
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  summary.updated_at = std::move(*now);
  return summary;
}

std::expected<A2aAgentCardSummary, std::string> validate_agent_card(const std::string& agent_id,
                                                                    const std::string& configured_name,
                                                                    const nlohmann::json& card) {
  // The summary owns its strings, so it stays usable after the temporary card is gone.
  return validate_agent_card(agent_id, configured_name, agent_card_of(card));
}

}  // namespace morvane::a2a
