#pragma once

// The one table of outside services' base URLs. Release builds always use the
// public origins below, so credentials cannot be sent to another host by a
// change of this table; test builds may point a service at a loopback fake.

#include <expected>
#include <string>
#include <string_view>

namespace morvane::endpoints {

enum class OutsideService {
  OpenAi,
  Anthropic,
  Gemini,
  GoogleAuthorization,
  GoogleToken,
  GoogleRevocation,
  GoogleUserinfo,
  BraveSearch,
  Tavily,
  Release,
  GoogleDrive,
  Gmail,
  GoogleDocs,
  GoogleSheets,
  Enterprise,
};

struct ServiceEndpoint {
  std::string_view origin;  // scheme and host, no trailing "/"
  std::string_view path;    // fixed API path prefix, may be empty
};

// The public origin and path of a service, as shipped.
ServiceEndpoint public_service_endpoint(OutsideService service);

// The base URL in use: origin followed by path ("https://api.openai.com/v1").
std::string service_base_url(OutsideService service);

// The host of the service's public API ("api.openai.com"), whatever a test
// has pointed the base URL at.
std::string_view public_service_host(OutsideService service);

#ifdef MORVANE_TESTING
// Points a service at a fake. Only "http(s)://127.0.0.1[:port]" or
// "http(s)://localhost[:port]" origins are taken; returns false otherwise.
bool set_service_origin_for_tests(OutsideService service, std::string_view origin);
void reset_service_origins_for_tests();

// Reads "name=origin,name=origin" (names: openai, anthropic, gemini,
// google_auth, google_token, google_revoke, google_userinfo, brave, tavily, release,
// google_drive, gmail, google_docs, google_sheets, enterprise)
// and points each service at its origin; the first bad entry fails the
// whole text and changes nothing.
std::expected<void, std::string> apply_service_origins_for_tests(std::string_view spec);
#endif

}  // namespace morvane::endpoints
