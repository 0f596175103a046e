#pragma once

// Fetching an agent's card and judging it: the headers every request to an
// agent carries, the security schemes the configured headers must meet, and
// the card's JSON-RPC 1.0 interface.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "a2a/a2a_records.hpp"
#include "a2a/card_reader.hpp"
#include "net/http_types.hpp"

namespace morvane::a2a {

inline constexpr const char* kCardRequestFailed = "A2A Agent Card request failed: {}";
inline constexpr const char* kCardHttpStatus = "A2A Agent Card request returned HTTP {}";
inline constexpr const char* kCardNotJson = "A2A Agent Card was not valid JSON: {}";
inline constexpr const char* kCardTooLarge = "the card is larger than 16 MiB";
inline constexpr const char* kCardNotObject = "A2A Agent Card must be a JSON object";
inline constexpr const char* kCardNoInterfaces = "A2A Agent Card is missing supportedInterfaces";
inline constexpr const char* kCardNoJsonRpc = "A2A Agent Card does not advertise a JSONRPC 1.0 interface";
inline constexpr const char* kSchemeMtls = "A2A security scheme '{}' requires mTLS, which is not supported";
inline constexpr const char* kSchemeAuthorization = "A2A security scheme '{}' requires an Authorization header";
inline constexpr const char* kSchemeHeader = "A2A security scheme '{}' requires header '{}'";
inline constexpr const char* kConfiguredHeaderInvalid = "Invalid configured A2A header '{}'";
inline constexpr const char* kConfiguredValueInvalid = "Configured A2A header '{}' has an invalid value";

inline constexpr std::size_t kCardByteLimit = 16u * 1024 * 1024;

// "00-" 32 hex "-" 16 hex "-01", fresh random bytes each call.
std::string traceparent_value();

// Appends the agent's resolved headers, refusing a bad name or value.
std::expected<void, std::string> configured_a2a_headers(net::HttpHeaders& headers,
                                                        const std::vector<ResolvedHeader>& resolved);

// A request to the agent at `url` with its configured headers, then
// "A2A-Version" and `accept`, its time-outs and no redirects. No compressed
// bodies are offered: an agent gets the headers the A2A rules name and no
// others. The caller adds its own headers and then a traceparent.
std::expected<net::HttpRequest, std::string> a2a_request(const A2aAgentRecord& agent, std::string url,
                                                         const char* accept);

// A fetched card: its text as served, and the members the checks read
// (read_agent_card), which point into the text.
struct FetchedAgentCard {
  std::shared_ptr<const std::string> text;
  AgentCard card;
};

// Blocks on the network; never call it from an io thread.
std::expected<FetchedAgentCard, std::string> fetch_agent_card(const A2aAgentRecord& agent);

std::expected<void, std::string> check_security_schemes(const AgentCard& card,
                                                        const std::vector<ResolvedHeader>& resolved);
std::expected<void, std::string> check_security_schemes(const nlohmann::json& card,
                                                        const std::vector<ResolvedHeader>& resolved);

std::expected<A2aAgentCardSummary, std::string> validate_agent_card(const std::string& agent_id,
                                                                    const std::string& configured_name,
                                                                    const AgentCard& card);
std::expected<A2aAgentCardSummary, std::string> validate_agent_card(const std::string& agent_id,
                                                                    const std::string& configured_name,
                                                                    const nlohmann::json& card);

}  // namespace morvane::a2a
