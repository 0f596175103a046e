/*
 * Saves, reads and removes the settings of the web and browser tools, each held in one row found
 * by a fixed provider and service pair. A web save validates its input first, then writes the row,
 * then the search key, because the key is stored under the row's id; if the key step fails, the
 * row is put back. Saves and the disconnect answer by reading the state again from storage, so
 * callers see what was kept. The tool check reads the same row and decides whether a given tool
 * may run.
 */
#include "connections/web_connection_settings.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/tool_arguments.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::connections {
namespace {

// Applied when settings are saved; the metadata parser sets no upper bound of its own.
constexpr std::uint64_t kMaxCacheTtlMinutes = 1440;

// The pair must match the provider and service that the save writes, or each save would miss the
// existing row.
std::expected<std::optional<InternalToolConnectionRecord>, std::string> web_row(const InternalToolService& service) {
  return internal_tools_get(service.db, "web", "web");
}

std::expected<std::optional<InternalToolConnectionRecord>, std::string> browser_row(
    const InternalToolService& service) {
  return internal_tools_get(service.db, "browser", "browser");
}

// The settings as the metadata column keeps them, keys in this order.
std::string metadata_text(const WebToolSettings& settings) {
  return fmt::format(R"({{"cacheTtlMinutes":{},"fetchEnabled":{},"searchEnabled":{}}})", settings.cache_ttl_minutes,
                     settings.fetch_enabled, settings.search_enabled);
}

// Three cases meet in the nested optional: an absent outer value leaves the stored keys alone, an
// inner null removes the keys of both providers, and a text is trimmed and then stored or treated
// as blank.
std::expected<void, std::string> apply_api_key(const InternalToolService& service, const std::string& row_id,
                                               web::SearchProvider chosen,
                                               const std::optional<std::optional<std::string>>& api_key) {
  if (!api_key) return {};
  if (!*api_key) {
    for (auto provider : {web::SearchProvider::Brave, web::SearchProvider::Tavily})
      if (auto done = secrets::secret_delete(service.secrets, search_key(row_id, provider)); !done) return done;
    return {};
  }
  const std::string_view key = trim_unicode_whitespace(**api_key);
  // A blank text removes just the chosen provider's key; unlike null, it leaves the other
  // provider's key in place.
  if (key.empty()) return secrets::secret_delete(service.secrets, search_key(row_id, chosen));
  // The new key is written before the other provider's is deleted, so a failed write leaves that
  // older key untouched.
  if (auto stored = secrets::secret_upsert(service.secrets, search_key(row_id, chosen), key); !stored)
    return std::unexpected(std::move(stored.error()));
  for (auto provider : {web::SearchProvider::Brave, web::SearchProvider::Tavily}) {
    if (provider == chosen) continue;
    if (auto done = secrets::secret_delete(service.secrets, search_key(row_id, provider)); !done) return done;
  }
  return {};
}

}  // namespace

WebToolSettings parse_web_tool_settings(const std::optional<std::string>& metadata_json) {
  WebToolSettings settings;
  if (!metadata_json) return settings;
  auto value = nlohmann::json::parse(*metadata_json, nullptr, false);
  // Parsing runs without exceptions and marks bad text as discarded; an empty object then takes
  // the normal path and yields the defaults.
  if (value.is_discarded()) value = nlohmann::json::object();
  if (!value.is_object()) return settings;
  // A lifetime of zero, or one that cannot be read as unsigned, keeps the default of 15 minutes.
  if (const auto ttl = tools::unsigned_argument(value, "cacheTtlMinutes"); ttl && *ttl > 0)
    settings.cache_ttl_minutes = *ttl;
  // A value of another type, such as the string "true", is ignored and leaves the tool off.
  if (const auto fetch = value.find("fetchEnabled"); fetch != value.end() && fetch->is_boolean())
    settings.fetch_enabled = fetch->get<bool>();
  if (const auto search = value.find("searchEnabled"); search != value.end() && search->is_boolean())
    settings.search_enabled = search->get<bool>();
  return settings;
}

secrets::SecretKey search_key(const std::string& web_row_id, web::SearchProvider provider) {
  return {kConnectionOwnerType, web_row_id, kSearchKeyKind, std::string(web::search_provider_text(provider)),
          kSearchKeyLabel};
}

std::expected<WebConnectionState, std::string> save_web_connection_settings(const InternalToolService& service,
                                                                           const WebConnectionSaveInput& input) {
  auto provider = web::parse_search_provider(input.search_provider);
  if (!provider) return std::unexpected(std::move(provider.error()));
  // Out-of-range lifetimes are adjusted rather than refused: 0 becomes 1 and 5000 becomes 1440.
  const WebToolSettings settings{std::clamp<std::uint64_t>(input.cache_ttl_minutes, 1, kMaxCacheTtlMinutes),
                                 input.fetch_enabled, input.search_enabled};
  // A key the credential store cannot keep is refused before the row changes.
  if (input.api_key && *input.api_key) {
    // Trimmed the same way as in apply_api_key, so the check sees exactly the text that would be
    // stored.
    const std::string_view key = trim_unicode_whitespace(**input.api_key);
    if (!key.empty()) {
      // The check runs before the upsert has supplied a row id, which on a first save does not
      // exist yet.
      if (auto fits = secrets::check_secret_value(search_key("", *provider), key); !fits)
        return std::unexpected(std::move(fits.error()));
    }
  }
  auto row = web_row(service);
  if (!row) return std::unexpected(std::move(row.error()));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // An existing row's id is passed back in, since its search key is filed under that id. The scope
  // profile column holds the search provider's name, and the row counts as connected when at least
  // one of the two tools is on.
  auto id = internal_tools_upsert(
      service.db, InternalToolConnectionUpsert{
                      .id = *row ? std::optional<std::string>((*row)->id) : std::nullopt,
                      .provider = "web",
                      .service = "web",
                      .status = settings.fetch_enabled || settings.search_enabled ? "connected" : "disabled",
                      .scope_profile = std::string(web::search_provider_text(*provider)),
                      .granted_scopes_json = "[]",
                      .account_display_name = "Web",
                      .last_refreshed_at = std::move(*now),
                      .metadata_json = metadata_text(settings),
                  });
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto keys = apply_api_key(service, *id, *provider, input.api_key); !keys) {
    // The credential store failed after all: the row goes back to what it was.
    auto undone = *row ? internal_tools_restore(service.db, **row) : internal_tools_delete(service.db, *id);
    // A failed undo is only logged; the caller still gets the secret-store error that started it.
    if (!undone) log_line("connections", fmt::format("web connection row not restored: {}", undone.error()));
    return std::unexpected(std::move(keys.error()));
  }
  return web_connection_state(service);
}

std::expected<WebConnectionState, std::string> web_connection_state(const InternalToolService& service) {
  auto row = web_row(service);
  if (!row) return std::unexpected(std::move(row.error()));
  WebConnectionState state;
  // Without a row the answer is the struct's defaults, which read as disconnected.
  if (!*row) return state;
  const WebToolSettings settings = parse_web_tool_settings((*row)->metadata_json);
  // The provider is read from the scope profile, and text that does not parse falls back to Brave.
  const auto provider = web::parse_search_provider((*row)->scope_profile).value_or(web::SearchProvider::Brave);
  // Looks up the selected provider's key just to report whether there is one; the key text is not
  // copied into the state.
  auto key = secrets::secret_lookup(service.secrets, search_key((*row)->id, provider));
  if (!key) return std::unexpected(std::move(key.error()));
  state.enabled = settings.fetch_enabled || settings.search_enabled;
  state.fetch_enabled = settings.fetch_enabled;
  state.search_enabled = settings.search_enabled;
  state.search_provider = std::string(web::search_provider_text(provider));
  state.api_key_configured = key->has_value();
  state.cache_ttl_minutes = settings.cache_ttl_minutes;
  state.status = (*row)->status;
  // Moved last, because the lines above still read the row.
  state.connection = std::move(**row);
  return state;
}

std::expected<WebConnectionState, std::string> disconnect_web_connection_service(const InternalToolService& service) {
  auto row = web_row(service);
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row) {
    // Secrets go before the row because the row's id is the way to find them. Were the row deleted
    // first and the secret deletion to fail, a retry would find no row and leave the keys behind.
    if (auto gone = secrets::secret_delete_owner(service.secrets, kConnectionOwnerType, (*row)->id); !gone)
      return std::unexpected(std::move(gone.error()));
    if (auto gone = internal_tools_delete(service.db, (*row)->id); !gone)
      return std::unexpected(std::move(gone.error()));
  }
  // Finds no row now and so answers the disconnected defaults, also when there was nothing to
  // disconnect.
  return web_connection_state(service);
}

std::expected<BrowserConnectionState, std::string> save_browser_connection_settings(const InternalToolService& service,
                                                                                   bool enabled) {
  auto row = browser_row(service);
  if (!row) return std::unexpected(std::move(row.error()));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // No secret belongs to this save, so it is a single write and needs no undo step as the web save
  // does.
  auto id = internal_tools_upsert(service.db,
                                  InternalToolConnectionUpsert{
                                      .id = *row ? std::optional<std::string>((*row)->id) : std::nullopt,
                                      .provider = "browser",
                                      .service = "browser",
                                      .status = enabled ? "connected" : "disabled",
                                      .scope_profile = "test",
                                      .granted_scopes_json = "[]",
                                      .account_display_name = "Browser",
                                      .last_refreshed_at = std::move(*now),
                                  });
  if (!id) return std::unexpected(std::move(id.error()));
  return browser_connection_state(service);
}

std::expected<BrowserConnectionState, std::string> browser_connection_state(const InternalToolService& service) {
  auto row = browser_row(service);
  if (!row) return std::unexpected(std::move(row.error()));
  BrowserConnectionState state;
  if (!*row) return state;
  // The switch has no field of its own: the status text written by the save is what carries it.
  state.enabled = (*row)->status == "connected";
  state.status = (*row)->status;
  state.connection = std::move(**row);
  return state;
}

std::expected<InternalToolConnectionRecord, std::string> load_web_tool_settings(const InternalToolService& service,
                                                                                std::string_view tool_id) {
  auto row = web_row(service);
  if (!row) return std::unexpected(std::move(row.error()));
  // A connected row proves only that one of the tools is on, so the flags are still tested below.
  // With fetch on and search off the row is connected, yet a search call is refused.
  if (!*row || (*row)->status != "connected") return std::unexpected(std::string(kWebNotEnabled));
  const WebToolSettings settings = parse_web_tool_settings((*row)->metadata_json);
  if (tool_id == "internal.web.fetch") {
    if (!settings.fetch_enabled) return std::unexpected(std::string(kWebFetchNotEnabled));
  } else if (tool_id == "internal.web.search") {
    if (!settings.search_enabled) return std::unexpected(std::string(kWebSearchNotEnabled));
  } else {
    // An unknown tool id is refused even when both web tools are on.
    return std::unexpected(std::string(kWebToolNotEnabled));
  }
  return std::move(**row);
}

}  // namespace morvane::connections
