/*
 * Declares the settings, the save inputs and the reported states of the web and browser tools,
 * together with their JSON mappings and operations. Input structs are read from JSON and handed to
 * the save functions, which return a state struct built from the stored row. The defaults of the
 * state structs double as the answer when no row exists. The web settings struct is the parsed
 * form of the row's metadata, used both for reporting and for deciding whether a tool call may
 * proceed.
 */
#pragma once

// The web tools' and the browser tool's settings: two fixed rows of the
// connections table, with the search provider's key in the secret store.
// Every operation blocks: run it on the blocking pool.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "connections/internal_tool_connection.hpp"
#include "connections/internal_tool_service.hpp"
#include "utils/json/record.hpp"
#include "web/search_provider.hpp"

namespace morvane::connections {

// Refusal for a missing web row or one whose status is not "connected"; it is tested before the
// individual tools.
inline constexpr std::string_view kWebNotEnabled = "Web connection is not enabled.";
inline constexpr std::string_view kWebFetchNotEnabled = "Web Fetch is not enabled.";
inline constexpr std::string_view kWebSearchNotEnabled = "Web Search is not enabled.";
// Refusal for a tool id that is neither web fetch nor web search.
inline constexpr std::string_view kWebToolNotEnabled = "Requested Web tool is not enabled.";
// Shared by the settings, the save input, its JSON default and the state, so an omitted field,
// unusable metadata and a missing row all give the same lifetime.
inline constexpr std::uint64_t kDefaultCacheTtlMinutes = 15;
// Kind and label are part of the key under which search keys are stored; changing either makes the
// existing ones impossible to find.
inline constexpr const char* kSearchKeyKind = "api_key";
inline constexpr const char* kSearchKeyLabel = "search_api_key";

struct WebToolSettings {
  std::uint64_t cache_ttl_minutes = kDefaultCacheTtlMinutes;
  // Both tools start switched off, so metadata that cannot be read never turns one on.
  bool fetch_enabled = false;
  bool search_enabled = false;
};

// Malformed metadata reads as the defaults; it never fails.
WebToolSettings parse_web_tool_settings(const std::optional<std::string>& metadata_json);

struct WebConnectionSaveInput {
  bool fetch_enabled = false;
  bool search_enabled = false;
  std::string search_provider;
  // Absent keeps the stored keys, null removes both providers' keys.
  std::optional<std::optional<std::string>> api_key;
  // In minutes; the save clamps it to 1 through 1440.
  std::uint64_t cache_ttl_minutes = kDefaultCacheTtlMinutes;
};

inline auto json_record(json::Of<WebConnectionSaveInput>) {
  using R = WebConnectionSaveInput;
  // An omitted apiKey must arrive as an absent outer optional: if it were read as null, a save
  // that only changes a switch would delete the stored keys. An omitted cacheTtlMinutes takes the
  // default and overwrites the lifetime stored earlier.
  return json::record<R>("WebConnectionSaveInput", json::field(&R::fetch_enabled, "fetchEnabled"),
                         json::field(&R::search_enabled, "searchEnabled"),
                         json::field(&R::search_provider, "searchProvider"),
                         json::field(&R::api_key, "apiKey").or_default(),
                         json::field(&R::cache_ttl_minutes, "cacheTtlMinutes").or_default(kDefaultCacheTtlMinutes));
}

struct BrowserConnectionSaveInput {
  bool enabled = false;
};

inline auto json_record(json::Of<BrowserConnectionSaveInput>) {
  using R = BrowserConnectionSaveInput;
  return json::record<R>("BrowserConnectionSaveInput", json::field(&R::enabled, "enabled"));
}

// What the caller is shown about the web row. The search key itself is left out, and only its
// presence is reported.
struct WebConnectionState {
  // True when fetch or search is on; it is derived from the flags in the metadata, not from the
  // status.
  bool enabled = false;
  bool fetch_enabled = false;
  bool search_enabled = false;
  std::string search_provider = "brave";
  // Refers to the selected provider alone; a key kept for the other provider does not count.
  bool api_key_configured = false;
  std::uint64_t cache_ttl_minutes = kDefaultCacheTtlMinutes;
  std::string status = "disconnected";
  // The full row, empty when none is stored.
  std::optional<InternalToolConnectionRecord> connection;
};

inline auto json_record(json::Of<WebConnectionState>) {
  using R = WebConnectionState;
  return json::record<R>("WebConnectionState", json::field(&R::enabled, "enabled"),
                         json::field(&R::fetch_enabled, "fetchEnabled"),
                         json::field(&R::search_enabled, "searchEnabled"),
                         json::field(&R::search_provider, "searchProvider"),
                         json::field(&R::api_key_configured, "apiKeyConfigured"),
                         json::field(&R::cache_ttl_minutes, "cacheTtlMinutes"), json::field(&R::status, "status"),
                         json::field(&R::connection, "connection"));
}

struct BrowserConnectionState {
  // Derived from the row's status being "connected".
  bool enabled = false;
  std::string status = "disconnected";
  std::optional<InternalToolConnectionRecord> connection;
};

inline auto json_record(json::Of<BrowserConnectionState>) {
  using R = BrowserConnectionState;
  return json::record<R>("BrowserConnectionState", json::field(&R::enabled, "enabled"),
                         json::field(&R::status, "status"), json::field(&R::connection, "connection"));
}

// The secret key of a provider's search key on the web row.
secrets::SecretKey search_key(const std::string& web_row_id, web::SearchProvider provider);

// Refuses an unknown provider or an unstorable key before touching the row.
std::expected<WebConnectionState, std::string> save_web_connection_settings(const InternalToolService& service,
                                                                           const WebConnectionSaveInput& input);
std::expected<WebConnectionState, std::string> web_connection_state(const InternalToolService& service);
// Succeeds with the disconnected state when no row exists.
std::expected<WebConnectionState, std::string> disconnect_web_connection_service(const InternalToolService& service);
std::expected<BrowserConnectionState, std::string> save_browser_connection_settings(const InternalToolService& service,
                                                                                   bool enabled);
std::expected<BrowserConnectionState, std::string> browser_connection_state(const InternalToolService& service);

// The web row when the tool ("internal.web.fetch" or "internal.web.search")
// is switched on; otherwise the refusal the tool call answers.
std::expected<InternalToolConnectionRecord, std::string> load_web_tool_settings(const InternalToolService& service,
                                                                                std::string_view tool_id);

}  // namespace morvane::connections
