/*
 * Brings endpoint, model budget and document tool settings into the form that is saved and refuses
 * values that cannot be used. Text is trimmed first, so blank counts as absent and a default can
 * fill the gap. normalize_model_endpoint treats one endpoint by itself and gives both its entry
 * and what is to happen to its API key. check_endpoint_auth looks at the whole list, and only
 * there are a base URL, a model and a valid active endpoint demanded. Errors are returned as text,
 * and the first one found ends the check.
 */
#include "settings/detail/settings_checks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "settings/endpoint/model_endpoint_options.hpp"
#include "settings/endpoint/provider_endpoint.hpp"
#include "net/service_endpoints.hpp"
#include "net/url_host.hpp"
#include "utils/json/text_reader.hpp"
#include "utils/text.hpp"

namespace morvane::settings {
namespace {


// Every provider other than gemini and anthropic falls through to openai_responses, azure_openai
// and unknown names included. Unknown providers must therefore be refused separately, by
// is_supported_provider.
std::string_view required_protocol(std::string_view provider) {
  if (provider == "gemini") return "gemini_generate_content";
  if (provider == "anthropic") return "anthropic_messages";
  return "openai_responses";
}

// azure_openai has no default here, so its base URL stays absent unless one is entered, and
// check_endpoint_auth then reports it as missing.
std::optional<std::string> default_base_url(std::string_view provider) {
  // The public API roots, from the one table of outside services.
  if (provider == "openai") return endpoints::service_base_url(endpoints::OutsideService::OpenAi);
  if (provider == "anthropic") return endpoints::service_base_url(endpoints::OutsideService::Anthropic);
  if (provider == "gemini") return endpoints::service_base_url(endpoints::OutsideService::Gemini);
  return std::nullopt;
}

bool is_supported_provider(std::string_view provider) {
  return provider == "openai" || provider == "azure_openai" || provider == "anthropic" || provider == "gemini";
}

}  // namespace

std::optional<std::string> trimmed_optional_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> trimmed_text(std::string_view text) {
  std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Changes the caller's budget: 0 is replaced before validation, so it counts as "not set" and not
// as a size.
std::expected<void, std::string> check_model_budget(model::ModelBudget& budget) {
  if (budget.context_tokens == 0) budget.context_tokens = kContextTokensWhenZero;
  return model::validate_model_budget(budget);
}

std::expected<void, std::string> check_provider_protocol(std::string_view provider, std::string_view protocol) {
  const std::string_view required = required_protocol(provider);
  if (protocol != required) return std::unexpected(fmt::format(kProtocolMismatch, provider, required, protocol));
  return {};
}

// Reduces the ways of writing an extension to one: " .DOCX " becomes "docx". The trim comes first,
// as a leading space would hide the dot.
std::string normalize_document_format(std::string_view format) {
  std::string_view trimmed = trim_unicode_whitespace(format);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  return ascii_lower(trimmed);
}

std::expected<void, std::string> check_document_formats(std::span<const std::string> formats,
                                                         std::span<const std::string_view> supported) {
  for (const std::string& format : formats) {
    const std::string normalized = normalize_document_format(format);
    // Blank entries, or ones made only of dots, are skipped and not refused.
    if (normalized.empty()) continue;
    if (std::find(supported.begin(), supported.end(), normalized) == supported.end())
      return std::unexpected(fmt::format(kUnsupportedDocumentFormat, normalized));
  }
  return {};
}

// Sorting puts equal ids side by side, which std::unique needs to drop all duplicates: {" b", "a",
// "b", ""} gives {"a", "b"}. The original order is lost.
std::vector<std::string> normalize_id_list(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    std::string_view trimmed = trim_unicode_whitespace(id);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<NormalizedEndpoint, std::string> normalize_model_endpoint(const model::ModelEndpointUpsert& endpoint,
                                                                        std::size_t position) {
  NormalizedEndpoint out;
  ModelEndpointEntry& entry = out.entry;
  // A blank provider means openai. The protocol, base URL and API version defaults below depend on
  // this value, so it is settled and checked first.
  const std::string provider = trimmed_text(endpoint.provider).value_or("openai");
  if (!is_supported_provider(provider)) return std::unexpected(fmt::format(kUnsupportedProvider, provider));
  entry.provider = provider;
  entry.protocol = trimmed_optional_text(endpoint.protocol).value_or(std::string(required_protocol(provider)));
  entry.auth_kind = trimmed_optional_text(endpoint.auth_kind).value_or("api_key");
  entry.base_url = trimmed_optional_text(endpoint.base_url);
  if (!entry.base_url) entry.base_url = default_base_url(provider);
  entry.api_version = trimmed_optional_text(endpoint.api_version);
  if (!entry.api_version && provider == "anthropic") entry.api_version = std::string(model::anthropic_default_api_version);
  entry.config_json = trimmed_optional_text(endpoint.config_json).value_or("{}");
  // The text only has to parse as JSON; it is stored as entered, apart from the trimming.
  if (auto parsed = json::parse_node(entry.config_json); !parsed)
    return std::unexpected(fmt::format(kConfigJsonInvalid, parsed.error().text()));
  if (auto checked = check_provider_protocol(entry.provider, entry.protocol); !checked)
    return std::unexpected(checked.error());
  // A blank id becomes absent, which makes storage treat the endpoint as new and give it an id.
  entry.id = trimmed_optional_text(endpoint.id);
  auto name = trimmed_text(endpoint.name);
  if (!name) return std::unexpected(std::string(kEndpointNameRequired));
  entry.name = std::move(*name);
  entry.model = trimmed_optional_text(endpoint.model);
  entry.managed_by = trimmed_optional_text(endpoint.managed_by);
  entry.managed_resource_id = trimmed_optional_text(endpoint.managed_resource_id);
  entry.enabled = endpoint.enabled;
  entry.locked = endpoint.locked;
  if (auto checked = check_endpoint_texts(entry); !checked) return std::unexpected(checked.error());

  EndpointKeyChange& change = out.key_change;
  change.endpoint_id = entry.id;
  // A new endpoint has no id yet, so its position is what ties the key change to its entry.
  change.position = position;
  // api_key is an optional within an optional. Outer absent leaves the stored key alone, inner
  // absent removes it, and text is trimmed and stored. Blank text matches neither branch, so the
  // change stays at keep and an empty field does not wipe a key.
  if (endpoint.api_key.has_value()) {
    if (!endpoint.api_key->has_value()) {
      change.change = EndpointKeyChange::Kind::remove;
    } else if (auto key = trimmed_optional_text(*endpoint.api_key)) {
      change.change = EndpointKeyChange::Kind::store;
      change.key = std::move(*key);
    }
  }
  return out;
}

// An absent base URL passes here; check_endpoint_auth is the one that requires it. Control
// characters are looked for before the URL is parsed, so they get their own message.
std::expected<void, std::string> check_endpoint_texts(const ModelEndpointEntry& entry) {
  // The name is quoted with its controls made visible, so that a person can
  // find the endpoint to mend it.
  const std::string name = escape_control_characters(entry.name);
  const auto refuse_control = [&](std::string_view field) {
    return std::unexpected(fmt::format(kEndpointControlCharacter, name, field));
  };
  if (contains_control_character(entry.name)) return refuse_control("name");
  if (entry.base_url) {
    if (contains_control_character(*entry.base_url)) return refuse_control("base URL");
    // The URL itself is never quoted: it may carry a password.
    auto shape = net::url_shape(*entry.base_url);
    if (!shape || (shape->scheme != "http" && shape->scheme != "https"))
      return std::unexpected(fmt::format(kEndpointBaseUrlScheme, name));
    // A user name or password inside the URL is refused, as keys are handled apart from the entry.
    if (shape->has_user_info) return std::unexpected(fmt::format(kEndpointBaseUrlUserInfo, name));
  }
  if (entry.api_version && contains_control_character(*entry.api_version)) return refuse_control("API version");
  return {};
}

std::expected<void, std::string> normalize_document_tools(DocumentToolSettingsRecord& tools) {
  if (auto ok = check_document_formats(tools.enabled_word_formats, supported_word_formats()); !ok) return ok;
  if (auto ok = check_document_formats(tools.enabled_spreadsheet_formats, supported_spreadsheet_formats()); !ok)
    return ok;
  if (auto ok = check_document_formats(tools.enabled_presentation_formats, supported_presentation_formats()); !ok)
    return ok;
  // The lists passed in can make the call fail but do not choose the formats: once checked, they
  // are replaced by the defaults. The visual check is switched on in the same way, whatever was
  // passed in.
  const DocumentToolSettingsRecord defaults = default_document_tool_settings();
  tools.enabled_word_formats = defaults.enabled_word_formats;
  tools.enabled_spreadsheet_formats = defaults.enabled_spreadsheet_formats;
  tools.enabled_presentation_formats = defaults.enabled_presentation_formats;
  if (tools.render_quality != "standard" && tools.render_quality != "high")
    return std::unexpected(std::string(kRenderQualityInvalid));
  tools.require_visual_qa = true;
  return {};
}

// Every endpoint must be complete, disabled ones included. normalize_model_endpoint accepts any
// auth_kind text, so this is where kinds other than api_key are turned away.
std::expected<void, std::string> check_endpoint_auth(std::span<const ModelEndpointEntry> endpoints,
                                                     const std::optional<std::string>& active_endpoint_id) {
  for (const ModelEndpointEntry& entry : endpoints) {
    if (auto checked = check_provider_protocol(entry.provider, entry.protocol); !checked) return checked;
    if (entry.auth_kind != "api_key")
      return std::unexpected(fmt::format(kUnsupportedAuthKind, entry.name, entry.auth_kind));
    std::string missing;
    if (!entry.base_url) missing = "base URL";
    // Both gaps go into one message: "base URL and model" when both are absent, plain "model" when
    // only that is.
    if (!entry.model) missing += missing.empty() ? "model" : " and model";
    if (!missing.empty()) return std::unexpected(fmt::format(kEndpointRequires, entry.name, missing));
  }
  // Having no active endpoint is allowed. If one is named, it must be in the list and enabled; an
  // entry without an id cannot match, because an empty optional does not equal a filled one.
  if (active_endpoint_id) {
    const auto found = std::find_if(endpoints.begin(), endpoints.end(),
                                    [&](const ModelEndpointEntry& e) { return e.id == active_endpoint_id; });
    if (found == endpoints.end() || !found->enabled) return std::unexpected(std::string(kActiveEndpointInvalid));
  }
  return {};
}

}  // namespace morvane::settings
