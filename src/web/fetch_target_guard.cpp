/*
 * Decides whether a URL may be fetched and pins its host to the addresses that were checked.
 * check_fetch_target goes through scheme, localhost names, numeric hosts and finally resolved
 * names, and every address it approves has passed check_target_address. That function parses the
 * text and compares the bits with the blocked IPv4 and IPv6 ranges. Later connections must use the
 * returned addresses, since a second lookup of the name could give a different answer.
 */
#include "web/fetch_target_guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace morvane::web {
namespace {

bool in_v4(std::uint32_t address, std::uint32_t network, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

bool blocked_v4(std::uint32_t a) {
  constexpr std::pair<std::uint32_t, int> ranges[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x7F000000, 8},  {0xA9FE0000, 16}, {0xAC100000, 12}, {0xC0A80000, 16},
      {0xE0000000, 4},  {0xFFFFFFFF, 32}, {0xC0000200, 24}, {0xC6336400, 24}, {0xCB007100, 24},
  };
  return std::ranges::any_of(ranges, [&](const auto& r) { return in_v4(a, r.first, r.second); });
}

bool blocked_v6(const std::array<std::uint8_t, 16>& b) {
  const bool zero_head = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
  if (zero_head && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  // Only the top two bits of the second byte belong to the prefix, so fe80 to febf match and fec0
  // does not.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;    // fe80::/10
  // The mask drops the lowest bit, so first bytes fc and fd both match.
  if ((b[0] & 0xFE) == 0xFC) return true;                    // fc00::/7
  if (b[0] == 0xFF) return true;                             // ff00::/8
  return b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8;  // 2001:db8::/32
}

#ifdef MORVANE_TESTING
// Test builds: MORVANE_TEST_PUBLIC_ADDRESS names one loopback address that
// stands for a public host; MORVANE_TEST_RESOLVE ("name=address,...")
// answers those names instead of the system resolver.
bool test_public(std::string_view address) {
  const char* value = std::getenv("MORVANE_TEST_PUBLIC_ADDRESS");
  // The prefix test limits the exception to loopback; naming, say, a 10.x address in the variable
  // has no effect.
  return value != nullptr && address == value && std::string_view(value).starts_with("127.");
}

std::optional<std::vector<std::string>> test_resolve(std::string_view host) {
  const char* value = std::getenv("MORVANE_TEST_RESOLVE");
  if (value == nullptr) return std::nullopt;
  std::string_view rest = value;
  std::vector<std::string> found;
  // One name may appear in several entries, and all its addresses are collected in order, so a
  // test can give a host both a public and a private address. Entries without an equals sign are
  // skipped, and a name not listed goes on to the system resolver.
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto equals = entry.find('=');
    if (equals != std::string_view::npos && entry.substr(0, equals) == host)
      found.emplace_back(entry.substr(equals + 1));
  }
  if (found.empty()) return std::nullopt;
  return found;
}
#endif

std::expected<std::vector<std::string>, std::string> resolve_host(const std::string& host, const std::string& port,
                                                                  std::string_view failed_text) {
#ifdef MORVANE_TESTING
  if (auto answer = test_resolve(host)) return *answer;
#endif
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list each address once for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); status != 0)
    return std::unexpected(fmt::format(fmt::runtime(failed_text), host, ::gai_strerror(status)));
  std::vector<std::string> addresses;
  for (const addrinfo* item = list; item != nullptr; item = item->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = item->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(item->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(item->ai_addr)->sin6_addr);
    // The family is tested before inet_ntop runs, so raw is read only when it points into a
    // structure of the matching kind.
    if ((item->ai_family != AF_INET && item->ai_family != AF_INET6) ||
        ::inet_ntop(item->ai_family, raw, text, sizeof text) == nullptr)
      continue;
    // Drops duplicates but keeps the resolver's order, which carries over to the pinned list.
    if (std::ranges::find(addresses, std::string(text)) == addresses.end()) addresses.emplace_back(text);
  }
  ::freeaddrinfo(list);
  return addresses;
}

}  // namespace

std::expected<void, std::string> check_target_address(std::string_view address, std::string_view blocked_text) {
  const auto blocked = [&] { return std::string(blocked_text); };
#ifdef MORVANE_TESTING
  if (test_public(address)) return {};
#endif
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if (blocked_v4(ntohl(v4.s_addr))) return std::unexpected(blocked());
    return {};
  }
  in6_addr v6{};
  // Text that is neither form is refused rather than let through. That includes an IPv6 address
  // still in brackets, so callers strip them first.
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::unexpected(blocked());
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), &v6, 16);
  const bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
                      bytes[10] == 0xFF && bytes[11] == 0xFF;
  if (mapped) {
    const std::uint32_t a = (std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) |
                            (std::uint32_t{bytes[14]} << 8) | bytes[15];
    if (blocked_v4(a)) return std::unexpected(blocked());
    return {};
  }
  if (blocked_v6(bytes)) return std::unexpected(blocked());
  return {};
}

std::expected<ApprovedTarget, std::string> check_fetch_target(const net::UrlParts& url, const TargetGuardTexts& texts) {
  if (url.scheme != "http" && url.scheme != "https") return std::unexpected(std::string(texts.only_http));
  const std::string& host = url.host;
  if (host == "localhost" || host.ends_with(".localhost")) return std::unexpected(std::string(texts.localhost));
  std::string literal = host;
  if (literal.starts_with('[') && literal.ends_with(']')) literal = literal.substr(1, literal.size() - 2);
  in_addr v4{};
  in6_addr v6{};
  // inet_pton accepts only the full dotted form of IPv4. A short form such as 127.1 goes on to the
  // resolver, and whatever address comes back is checked there.
  if (::inet_pton(AF_INET, literal.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, literal.c_str(), &v6) == 1) {
    if (auto checked = check_target_address(literal, texts.private_target); !checked) return std::unexpected(std::move(checked.error()));
    // The address as the connection will report it.
    char text[INET6_ADDRSTRLEN] = {};
    const bool is_v4 = ::inet_pton(AF_INET, literal.c_str(), &v4) == 1;
    ::inet_ntop(is_v4 ? AF_INET : AF_INET6, is_v4 ? static_cast<const void*>(&v4) : static_cast<const void*>(&v6),
                text, sizeof text);
    // inet_ntop gives one canonical spelling, so [2001:DB9:0:0:0:0:0:1] is returned as
    // 2001:db9::1. A numeric host needs no lookup, so there is nothing to pin.
    return ApprovedTarget{{text}, {}};
  }
  // The pin entry names a port, so the scheme's default has to be filled in when the URL has none.
  const std::string port = url.port.value_or(url.scheme == "https" ? "443" : "80");
  auto addresses = resolve_host(host, port, texts.resolve_failed);
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  if (addresses->empty()) return std::unexpected(fmt::format(fmt::runtime(texts.resolved_nothing), host));
  std::string pinned;
  // One blocked address refuses the whole host, even if the others are public, because the
  // connection could pick any of them.
  for (const auto& address : *addresses) {
    if (auto checked = check_target_address(address, texts.private_target); !checked) return std::unexpected(std::move(checked.error()));
    if (!pinned.empty()) pinned.push_back(',');
    pinned += address.find(':') == std::string::npos ? address : "[" + address + "]";
  }
  return ApprovedTarget{std::move(*addresses), {fmt::format("{}:{}:{}", host, port, pinned)}};
}

}  // namespace morvane::web
