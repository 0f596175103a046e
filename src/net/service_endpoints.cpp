/*
 * Turns a service into its host, its endpoint or its full base URL by indexing one constant table.
 * With MORVANE_TESTING defined there is also an array of replacement origins, guarded by a mutex,
 * which `service_base_url` consults first; the path still comes from the table. An origin enters
 * that array only after the loopback check, whether it is set singly or as part of a longer text.
 */
#include "net/service_endpoints.hpp"

#include <array>
#include <cstddef>

#ifdef MORVANE_TESTING
#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#endif

namespace morvane::endpoints {
namespace {

struct Row {
  // Lookups go by the row's position and do not compare this field.
  OutsideService service;
  std::string_view host;
  ServiceEndpoint endpoint;
};

// Rows must stand in the order of the OutsideService enumerators, since `row_of` uses the
// enumerator's value as the index; a row out of place would give one service the host of another.
// A new service needs its enumerator, its row and its entry in `test_names` at the same position.
// If the size is raised without a row being added, the last row is silently empty.
constexpr std::array<Row, 15> table = {{
    {OutsideService::OpenAi, "api.openai.com", {"https://api.openai.com", "/v1"}},
    {OutsideService::Anthropic, "api.anthropic.com", {"https://api.anthropic.com", ""}},
    {OutsideService::Gemini,
     "generativelanguage.googleapis.com",
     {"https://generativelanguage.googleapis.com", "/v1beta"}},
    {OutsideService::GoogleAuthorization, "accounts.google.com", {"https://accounts.google.com", "/o/oauth2/auth"}},
    {OutsideService::GoogleToken, "oauth2.googleapis.com", {"https://oauth2.googleapis.com", "/token"}},
    {OutsideService::GoogleRevocation, "oauth2.googleapis.com", {"https://oauth2.googleapis.com", "/revoke"}},
    {OutsideService::GoogleUserinfo,
     "openidconnect.googleapis.com",
     {"https://openidconnect.googleapis.com", "/v1/userinfo"}},
    {OutsideService::BraveSearch, "api.search.brave.com", {"https://api.search.brave.com", ""}},
    {OutsideService::Tavily, "api.tavily.com", {"https://api.tavily.com", ""}},
    {OutsideService::Release, "services.morvane.app", {"https://services.morvane.app", ""}},
    {OutsideService::GoogleDrive, "www.googleapis.com", {"https://www.googleapis.com", ""}},
    {OutsideService::Gmail, "gmail.googleapis.com", {"https://gmail.googleapis.com", ""}},
    {OutsideService::GoogleDocs, "docs.googleapis.com", {"https://docs.googleapis.com", ""}},
    {OutsideService::GoogleSheets, "sheets.googleapis.com", {"https://sheets.googleapis.com", ""}},
    {OutsideService::Enterprise, "enterprise.morvane.app", {"https://enterprise.morvane.app", "/api"}},
}};

#ifdef MORVANE_TESTING
// Same order as `table`: the position of a name is the index written to in `overrides`.
constexpr std::array<std::string_view, table.size()> test_names = {
    "openai",      "anthropic",      "gemini", "google_auth", "google_token", "google_revoke",
    "google_userinfo", "brave", "tavily", "release", "google_drive", "gmail", "google_docs", "google_sheets", "enterprise"};
#endif

// The index is not range-checked, so `service` must be a declared enumerator.
const Row& row_of(OutsideService service) { return table[static_cast<std::size_t>(service)]; }

#ifdef MORVANE_TESTING
// Held for each read and write of `overrides`, so origins can change while other threads build
// URLs.
std::mutex overrides_mutex;
std::array<std::optional<std::string>, table.size()> overrides;

// Takes a scheme, a loopback host and an optional port, with nothing after them. The text behind
// the host decides: `localhost:8080` leaves `:8080` and passes, while `localhost.example` leaves
// `.example` and is refused, as is a trailing slash.
bool is_loopback_origin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!origin.starts_with(scheme)) continue;
    std::string_view rest = origin.substr(scheme.size());
    for (std::string_view host : {"127.0.0.1", "localhost"}) {
      if (!rest.starts_with(host)) continue;
      std::string_view port = rest.substr(host.size());
      if (port.empty()) return true;
      // The size includes the colon, so one to five digits are allowed; `:8080` has size 5.
      if (port.front() != ':' || port.size() < 2 || port.size() > 6) return false;
      for (char c : port.substr(1))
        if (c < '0' || c > '9') return false;
      return true;
    }
  }
  return false;
}
#endif

}  // namespace

ServiceEndpoint public_service_endpoint(OutsideService service) { return row_of(service).endpoint; }

std::string_view public_service_host(OutsideService service) { return row_of(service).host; }

std::string service_base_url(OutsideService service) {
  const ServiceEndpoint endpoint = row_of(service).endpoint;
#ifdef MORVANE_TESTING
  {
    // Held until the result is built, because `origin` refers into the shared array.
    std::lock_guard lock(overrides_mutex);
    const auto& origin = overrides[static_cast<std::size_t>(service)];
    if (origin) return *origin + std::string(endpoint.path);
  }
#endif
  return std::string(endpoint.origin) + std::string(endpoint.path);
}

#ifdef MORVANE_TESTING
bool set_service_origin_for_tests(OutsideService service, std::string_view origin) {
  // A refused origin leaves the service's earlier override in place.
  if (!is_loopback_origin(origin)) return false;
  std::lock_guard lock(overrides_mutex);
  overrides[static_cast<std::size_t>(service)] = std::string(origin);
  return true;
}

void reset_service_origins_for_tests() {
  std::lock_guard lock(overrides_mutex);
  for (auto& origin : overrides) origin.reset();
}

// Works in two passes so that a bad entry changes nothing: entries are checked and gathered in
// `found`, then written together under one lock. An entry named `brave` is stored with index 7,
// its position in `test_names`. An empty text succeeds without effect, and when a name repeats,
// its last origin wins.
std::expected<void, std::string> apply_service_origins_for_tests(std::string_view spec) {
  std::vector<std::pair<std::size_t, std::string>> found;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    // Without a further comma, `comma` is npos: the entry is the whole rest, and `spec` becomes
    // empty and ends the loop. A trailing comma is therefore accepted, while an empty entry
    // between two commas fails as an unknown service.
    const std::string_view entry = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    const auto equals = entry.find('=');
    const std::string_view name = entry.substr(0, equals);
    const auto known = std::ranges::find(test_names, name);
    if (equals == std::string_view::npos || known == test_names.end())
      return std::unexpected(fmt::format("unknown service in '{}'", entry));
    const std::string_view origin = entry.substr(equals + 1);
    if (!is_loopback_origin(origin)) return std::unexpected(fmt::format("not a loopback origin: '{}'", origin));
    found.emplace_back(static_cast<std::size_t>(known - test_names.begin()), std::string(origin));
  }
  std::lock_guard lock(overrides_mutex);
  for (auto& [index, origin] : found) overrides[index] = std::move(origin);
  return {};
}
#endif

}  // namespace morvane::endpoints
