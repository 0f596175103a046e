/*
 * Checks and normalizes a server configuration along with its URL, headers and variables.
 * validate_mcp_server_upsert drives the flow: size limits come first, then the transport's own
 * rules, then the variable and header checks, and last the arguments, environment and sandbox
 * policy become JSON text. Each check returns std::expected, and the first failure leaves at once
 * with its message, so a caller never gets a half-filled result. Secret values travel apart from
 * the variable records, in secret_changes, and so stay out of env_json.
 */
#include "mcp/mcp_validation.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "net/http_token.hpp"
#include "net/url_host.hpp"
#include "utils/json/codec.hpp"
#include "utils/text.hpp"

namespace morvane::mcp {
namespace {

// Sizes count bytes, not characters. Most limits are compared with '>', so a 256-byte server name
// passes and a 257-byte one fails. Some messages in the header spell out the same numbers and must
// change with them.
constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kMaxDescriptionBytes = 65536;
constexpr std::size_t kMaxArguments = 256;
constexpr std::size_t kMaxArgumentBytes = 32768;
constexpr std::size_t kMaxVariables = 256;
constexpr std::size_t kMaxHeaders = 128;
constexpr std::size_t kMaxUrlBytes = 8192;
// Compared with '>=', unlike the other limits, so the longest accepted command name has 255 bytes.
constexpr std::size_t kMaxCommandNameBytes = 256;
constexpr std::size_t kMaxVariableNameBytes = 128;
constexpr std::size_t kMaxVariableValueBytes = 1048576;
constexpr std::size_t kMaxHeaderNameBytes = 256;
constexpr std::size_t kMaxHeaderValueBytes = 65536;

// Headers the runtime sets itself on every request.
constexpr std::string_view kRuntimeHeaders[] = {"host",           "accept",         "connection",          "content-length",
                                                "content-type",   "mcp-session-id", "mcp-protocol-version"};

// Plain range tests keep the result independent of the locale, and bytes of multi-byte UTF-8
// characters fall outside both ranges.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Absent and blank text both come out as none, so callers have one case to test.
std::optional<std::string> trimmed_option(const std::optional<std::string>& text) {
  return text ? trim_to_option(*text) : std::nullopt;
}

// LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT and their kin make the dynamic
// loader run code the server's program never named.
bool loader_variable(std::string_view name) { return ascii_lower(name).starts_with("ld_"); }

// An empty or relative PATH entry is searched from the server's working
// folder, where a file could be planted.
bool relative_path_entry(std::string_view value) {
  // With "/usr/bin:bin" the first entry passes, nine characters are removed and "bin" is reported.
  // A trailing colon leaves an empty last entry, which is reported too. The entry is tested before
  // the npos check, or the last one would be missed.
  for (;;) {
    const std::size_t colon = value.find(':');
    if (!value.substr(0, colon).starts_with('/')) return true;
    if (colon == std::string_view::npos) return false;
    value.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<std::string> trim_to_option(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A slash would turn the PATH lookup into a file path, and a colon separates PATH entries. Empty
// text passes here, so the caller has to refuse a missing command first.
std::expected<void, std::string> check_path_command_name(std::string_view command) {
  if (command.size() >= kMaxCommandNameBytes || command.find_first_of("/:\\") != std::string_view::npos)
    return std::unexpected(kCommandNotFromPath);
  return {};
}

std::expected<void, std::string> validate_mcp_server_id(std::string_view id) {
  constexpr std::size_t kMaxIdBytes = 128;
  // The empty test must stay ahead of front(), which is undefined on an empty view. Refusing a
  // leading dot also rules out "." and "..", while "a.b" passes.
  const bool ok = !id.empty() && id.size() <= kMaxIdBytes && id.front() != '.' &&
                  std::ranges::all_of(id, [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '-' || c == '_' || c == '.'; });
  if (!ok) return std::unexpected(kUnsafeServerId);
  return {};
}

std::expected<void, std::string> validate_mcp_url(std::string_view url) {
  // The length is tested before parsing, so the parser never sees an oversized text.
  if (url.size() > kMaxUrlBytes) return std::unexpected(kUrlTooLong);
  auto parsed = net::web_url_host(url);
  if (!parsed) return std::unexpected(fmt::format(fmt::runtime(kUrlInvalid), parsed.error()));
  if (parsed->has_credentials) return std::unexpected(kUrlCredentials);
  if (parsed->scheme == "https" && !parsed->host.empty()) return {};
  if (parsed->scheme == "http") {
    // Plain HTTP is accepted for loopback hosts alone, where the traffic stays on the machine.
    if (net::is_loopback_host(parsed->host)) return {};
    return std::unexpected(kUrlNeedsHttps);
  }
  return std::unexpected(kUrlScheme);
}

// The kept records hold trimmed text in input order, with the name's own letter case. Checks run
// per header, so an early header's last rule is reported before a later header's first one.
std::expected<std::vector<McpHeaderTemplateRecord>, std::string> validate_mcp_headers(
    const std::vector<McpHeaderTemplateInput>& headers) {
  std::vector<McpHeaderTemplateRecord> kept;
  std::set<std::string> seen;
  for (const auto& header : headers) {
    const std::string name(trim_unicode_whitespace(header.name));
    const std::string value(trim_unicode_whitespace(header.value_template));
    // A row with both sides blank is skipped, while a row with just one side filled is an error.
    if (name.empty() && value.empty()) continue;
    if (name.empty() || value.empty()) return std::unexpected(kHeaderIncomplete);
    if (name.size() > kMaxHeaderNameBytes || value.size() > kMaxHeaderValueBytes)
      return std::unexpected(kHeaderTooLarge);
    // HTTP header names ignore case, so both the runtime list and the duplicate test use the
    // lower-case form: "HOST" is refused, and "x-key" after "X-Key" is a duplicate. Entries added
    // to kRuntimeHeaders must be lower case to match.
    const std::string lower = ascii_lower(name);
    if (std::ranges::find(kRuntimeHeaders, lower) != std::end(kRuntimeHeaders))
      return std::unexpected(fmt::format(fmt::runtime(kHeaderManaged), name));
    if (!net::is_http_token(name)) return std::unexpected(fmt::format(fmt::runtime(kHeaderInvalidName), name));
    if (!seen.insert(lower).second) return std::unexpected(fmt::format(fmt::runtime(kHeaderDuplicated), name));
    // A line break would end the header and start another one of the value's choosing.
    if (std::ranges::any_of(value, [](unsigned char c) { return c != '\t' && (c < 32 || c == 127); }))
      return std::unexpected(fmt::format(fmt::runtime(kHeaderValueControl), name));
    kept.push_back({name, value});
  }
  return kept;
}

std::expected<ValidatedMcpVariables, std::string> validate_mcp_variables(
    const std::vector<McpVariableInput>& variables) {
  ValidatedMcpVariables out;
  std::set<std::string> seen;
  for (const auto& variable : variables) {
    const std::string name(trim_unicode_whitespace(variable.name));
    // A row without a name is skipped even if it carries a value. From here on the name has at
    // least one character, which front() and begin() + 1 below rely on.
    if (name.empty()) continue;
    if (!ascii_letter(name.front()) && name.front() != '_')
      return std::unexpected(fmt::format(fmt::runtime(kVariableStart), name));
    if (!std::all_of(name.begin() + 1, name.end(), [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '_'; }))
      return std::unexpected(fmt::format(fmt::runtime(kVariableCharacters), name));
    // Sizes are measured before trimming, so surrounding whitespace counts towards the limit.
    const bool value_too_large = variable.value && variable.value->size() > kMaxVariableValueBytes;
    // The outer optional tells whether a change was sent and the inner one whether it holds text,
    // so both must be set before there is a size to read.
    const bool secret_too_large = variable.secret_value && *variable.secret_value &&
                                  (*variable.secret_value)->size() > kMaxVariableValueBytes;
    if (name.size() > kMaxVariableNameBytes || value_too_large || secret_too_large)
      return std::unexpected(kVariableTooLarge);
    // Unlike header names, variable names are compared with their case: "Key" and "KEY" are two
    // variables.
    if (!seen.insert(name).second) return std::unexpected(fmt::format(fmt::runtime(kVariableDuplicated), name));
    // A value sent in the clear for a secret would otherwise be dropped unseen.
    if (variable.secret && trimmed_option(variable.value))
      return std::unexpected(fmt::format(fmt::runtime(kVariableSecretPlain), name));
    if (loader_variable(name)) return std::unexpected(fmt::format(fmt::runtime(kVariableLoader), name));
    if (ascii_lower(name) == "path" && !variable.secret) {
      if (auto value = trimmed_option(variable.value); value && relative_path_entry(*value))
        return std::unexpected(fmt::format(fmt::runtime(kVariablePathRelative), name));
    }
    // The record of a secret carries no value; the change goes to secret_changes as sent, with an
    // entry even when the stored value is to be kept.
    if (variable.secret) {
      out.secret_changes.push_back({name, variable.secret_value});
      out.records.push_back({name, std::nullopt, true, false});
    } else {
      out.records.push_back({name, trimmed_option(variable.value), false, true});
    }
  }
  return out;
}

std::expected<ValidatedMcpServer, std::string> validate_mcp_server_upsert(McpServerUpsert input) {
  ValidatedMcpServer out;
  out.name = std::string(trim_unicode_whitespace(input.name));
  if (out.name.empty()) return std::unexpected(kNameRequired);
  if (out.name.size() > kMaxNameBytes) return std::unexpected(kNameTooLong);
  if (input.description && input.description->size() > kMaxDescriptionBytes)
    return std::unexpected(kDescriptionTooLong);
  // The count includes blank arguments, which are dropped only further down.
  if (input.args.size() > kMaxArguments ||
      std::ranges::any_of(input.args, [](const std::string& a) { return a.size() > kMaxArgumentBytes; }))
    return std::unexpected(kArgumentsTooLarge);
  if (input.variables.size() > kMaxVariables || input.headers.size() > kMaxHeaders)
    return std::unexpected(kTooManyEntries);

  // The normalized form is what gets stored, so " STDIO " becomes "stdio". An unknown transport is
  // refused only in the last branch of the command and URL checks.
  out.transport = unicode_lower(trim_unicode_whitespace(input.transport));
  const bool stdio = out.transport == "stdio";
  const bool url_server = out.transport == "url";
  if (stdio) {
    auto mode = trimmed_option(input.stdio_launch_mode);
    if (!mode) return std::unexpected(kLaunchModeRequired);
    *mode = ascii_lower(*mode);
    if (*mode != "command" && *mode != "executable") return std::unexpected(kLaunchModeInvalid);
    out.stdio_launch_mode = std::move(*mode);
  }
  // Arguments are trimmed and blank ones dropped: "-v", " ", " x " becomes "-v", "x". Order is
  // kept.
  std::vector<std::string> args;
  for (const auto& arg : input.args)
    if (auto kept = trim_to_option(arg)) args.push_back(std::move(*kept));
  auto command = trimmed_option(input.command);
  auto url = trimmed_option(input.url);
  if (url_server) {
    if (!url) return std::unexpected(kUrlRequired);
    if (auto ok = validate_mcp_url(*url); !ok) return std::unexpected(std::move(ok.error()));
  } else if (stdio) {
    const bool command_mode = out.stdio_launch_mode == "command";
    if (!command) return std::unexpected(command_mode ? kCommandNameRequired : kCommandPathRequired);
    if (contains_control_character(*command)) return std::unexpected(kCommandControl);
    if (command_mode) {
      if (auto ok = check_path_command_name(*command); !ok) return std::unexpected(std::move(ok.error()));
    } else if (!command->starts_with('/')) {
      // A relative path would be resolved against the program's own working folder.
      return std::unexpected(kCommandPathRelative);
    }
  } else {
    return std::unexpected(kTransportInvalid);
  }

  auto variables = validate_mcp_variables(input.variables);
  if (!variables) return std::unexpected(std::move(variables.error()));
  McpEnvConfig env{1, std::move(variables->records), {}};
  // Headers belong to URL servers; for stdio they count towards the entry limit above but are
  // neither checked nor stored.
  if (url_server) {
    auto headers = validate_mcp_headers(input.headers);
    if (!headers) return std::unexpected(std::move(headers.error()));
    env.headers = std::move(*headers);
  }
  auto env_json = json::to_json_string(env);
  if (!env_json) return std::unexpected(std::move(env_json.error()));

  // URL servers and command mode keep the disabled policy, whatever sandbox was sent. Only
  // executable mode normalizes the sent or default policy, and it then forces enabled to true,
  // overriding the input.
  McpSandboxPolicy sandbox = disabled_mcp_sandbox_policy();
  if (stdio && out.stdio_launch_mode == "executable") {
    auto normalized = normalize_mcp_sandbox_policy(input.sandbox ? std::move(*input.sandbox)
                                                                 : default_mcp_sandbox_policy());
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    sandbox = std::move(*normalized);
    sandbox.enabled = true;
  }

  // A blank id counts as none and skips the id check.
  out.id = trimmed_option(input.id);
  if (out.id)
    if (auto safe = validate_mcp_server_id(*out.id); !safe) return std::unexpected(std::move(safe.error()));
  out.description = trimmed_option(input.description);
  // Only the field of the chosen transport is filled, so a URL sent with a stdio server is
  // dropped.
  if (stdio) out.command = std::move(command);
  if (url_server) out.url = std::move(url);
  auto args_json = json::to_json_string(args);
  if (!args_json) return std::unexpected(std::move(args_json.error()));
  auto sandbox_json = json::to_json_string(sandbox);
  if (!sandbox_json) return std::unexpected(std::move(sandbox_json.error()));
  out.args_json = std::move(*args_json);
  out.env_json = std::move(*env_json);
  out.sandbox_json = std::move(*sandbox_json);
  out.enabled = input.enabled;
  // The records were moved out earlier, but secret_changes is a separate member and still intact
  // here.
  out.secret_changes = std::move(variables->secret_changes);
  return out;
}

}  // namespace morvane::mcp
