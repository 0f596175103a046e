/*
 * Assembles the program's fixed configuration and reads the updater's public key back out of its
 * plugin JSON. `app_config` runs `build` on the first call and hands out the same object from then
 * on. `update_public_key` works on any JSON text passed to it and does not depend on that object.
 */
#include "shell/app_config.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "updates/release_client.hpp"
#include "utils/log.hpp"

namespace morvane::shell {

namespace {

// The development signing key's public half; its private half is kept
// outside the source tree by whoever signs development releases.
constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOUY3ODQzMzM3MUQ5OEI5MgpSV1NTaTlseE0wTjRuL2d2ODVlSGpodGVYWGhF"
    "aXFYeWpkVUpabkl4TC9YTXljZlJUbXoyNEptTQo=";

AppConfig build() {
  AppConfig config;
  config.product_name = "morvane-desktop";
  config.version = "0.1.9";
  config.identifier = "com.morvane.desktop";
  config.description = "A desktop application for managing and monitoring agent processes.";
  config.authors = "Morvane <desktop@morvane.app>";
  config.dev_url = "http://localhost:1420/";
  config.frontend_dist = "../dist";
  config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/icon.ico"};
  // The inner braces around the single address make `endpoints` an array of one string. The key
  // names must match those `update_public_key` looks up.
  config.plugins_json = nlohmann::json{
      {"updater",
       {{"endpoints", {std::string(kServiceOriginHttps) + std::string(updates::kManifestPath)}},
        {"pubkey", std::string(kUpdaterPublicKey)},
        {"platform", std::string(kUpdatePlatform)},
        {"target", std::string(kUpdateTarget)}}}}.dump();
  auto version = parse_semantic_version(config.version);
  if (!version) {
    // A constant; only a broken build gets here.
    log_line("quality", "phase=config message=" + version.error());
    std::abort();
  }
  config.package_version = *version;
  return config;
}

}  // namespace

const AppConfig& app_config() {
  // Initialization of a local static is thread-safe, so concurrent first calls still build once,
  // and the reference stays valid until static destruction.
  static const AppConfig config = build();
  return config;
}

std::expected<std::string, std::string> update_public_key(std::string_view plugins_json) {
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // ends in the same error as a missing entry.
  const auto plugins = nlohmann::json::parse(plugins_json, nullptr, false);
  if (!plugins.is_object()) return std::unexpected(std::string(kMissingUpdaterPublicKey));
  const auto updater = plugins.find("updater");
  if (updater == plugins.end() || !updater->is_object()) return std::unexpected(std::string(kMissingUpdaterPublicKey));
  // `{"updater":{"pubkey":"abc"}}` gives `abc`; a number in place of the string gives the error.
  // The key's format is not checked.
  const auto key = updater->find("pubkey");
  if (key == updater->end() || !key->is_string()) return std::unexpected(std::string(kMissingUpdaterPublicKey));
  return key->get<std::string>();
}

}  // namespace morvane::shell
