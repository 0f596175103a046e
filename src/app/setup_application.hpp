#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"

namespace morvane::platform {
class CredentialStore;
}

namespace morvane::async {
class Runtime;
}

namespace morvane::app {

// "A source-development profile cannot be built as a release application."
inline constexpr const char* kSourceDevelopmentProfile =
    "A source-development profile cannot be built as a release application.";

// What set-up takes from the built-in configuration and the system.
struct SetupInputs {
  // The identifier the build was configured with.
  std::string identifier;
  // Where the user's data folder is; resolved from the environment when absent.
  std::optional<std::filesystem::path> data_folder;
  // Where the PDF engine library is looked for; the program's folder when absent.
  std::optional<std::filesystem::path> executable_folder;
  // Where secret values live; the desktop's Secret Service when absent.
  std::shared_ptr<platform::CredentialStore> credentials;
};

// The first step of either shell, before anything creates a file or folder:
// refuses any identifier but "com.morvane.desktop" (creating nothing), then
// resolves the data folder (unless given) and makes it, owner-only.
std::expected<std::filesystem::path, std::string> prepare_data_folder(
    std::string_view identifier, std::optional<std::filesystem::path> data_folder = std::nullopt);

// Prepares the data folder as above, records the PDF library candidates and
// builds the application state. The error text is the failing step's,
// unchanged.
std::expected<AppState, std::string> setup_application(const SetupInputs& inputs, async::Runtime& runtime);

// "Failed to setup app: {}".
std::string setup_failure_text(std::string_view error);

}  // namespace morvane::app
