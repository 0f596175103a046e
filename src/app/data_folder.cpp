#include "app/data_folder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace morvane::app {

namespace {

bool usable(const char* value) { return value != nullptr && value[0] == '/'; }

// HOME may be missing for services started without a login environment.
std::optional<std::filesystem::path> home_from_password_database() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (!usable(found->pw_dir)) return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_data_folder(std::string_view identifier,
                                                                      const char* xdg_data_home, const char* home) {
  std::filesystem::path base;
  if (usable(xdg_data_home)) {
    base = xdg_data_home;
  } else if (usable(home)) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else if (auto fallback = home_from_password_database()) {
    base = *fallback / ".local" / "share";
  } else {
    return std::unexpected(std::string(kUnknownPath));
  }
  return base / std::filesystem::path(identifier);
}

std::expected<std::filesystem::path, std::string> resolve_data_folder(std::string_view identifier) {
  return resolve_data_folder(identifier, std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

}  // namespace morvane::app
