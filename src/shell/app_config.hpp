#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "utils/semantic_version.hpp"

namespace morvane::shell {

// Outside origins the page reaches itself (relay, companion rooms, pairing site).
inline constexpr std::string_view kServiceOriginHttps = "https://services.morvane.app";
inline constexpr std::string_view kServiceOriginWss = "wss://services.morvane.app";
inline constexpr std::string_view kCompanionSiteOrigin = "https://companion.morvane.app";

// What this build is to the release server: the platform and the target
// whose manifest the updater reads.
inline constexpr std::string_view kUpdatePlatform = "linux";
inline constexpr std::string_view kUpdateTarget = "linux-x86_64";

// "Missing updater public key."
inline constexpr std::string_view kMissingUpdaterPublicKey = "Missing updater public key.";

using morvane::SemanticVersion;

// The one window; every setting not named here keeps the toolkit's default.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Morvane";
  int width = 1280;
  int height = 720;
  int min_width = 1024;
  int min_height = 576;
  bool decorations = false;
  bool resizable = true;
  bool maximized = false;
  bool center = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  // The page's own background (its "--background" token), painted by the
  // window and the web view before the page has, so no light frame shows.
  std::string background_color = "#0e1115";
};

// The configuration built into the program; read once at start.
struct AppConfig {
  std::string product_name;
  std::string version;
  SemanticVersion package_version;
  std::string identifier;
  std::string description;
  std::string authors;
  WindowConfig window;
  std::string dev_url;        // development runs only
  std::string frontend_dist;  // where the build takes the front end from
  std::array<std::string_view, 3> icons{};
  // {"updater": {"endpoints": [...], "pubkey": "...", "platform": "linux", "target": "linux-x86_64"}}
  std::string plugins_json;
};

// Fixed at build time; the same value on every call.
const AppConfig& app_config();

using morvane::parse_semantic_version;

// The "pubkey" text of the "updater" entry of `plugins_json`, unchanged;
// "Missing updater public key." when the entry, key or string is missing.
std::expected<std::string, std::string> update_public_key(std::string_view plugins_json);

}  // namespace morvane::shell
