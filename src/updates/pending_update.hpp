#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updates/update_signature.hpp"
#include "utils/json/record.hpp"
#include "utils/scoped_fd.hpp"
#include "utils/semantic_version.hpp"

namespace morvane::updates {

// "pending.json": the downloaded installer's version and signature. Its
// presence beside "setup.exe" marks a finished, verified download.
struct Pending {
  std::string version;
  std::string signature;
  std::string channel;

  bool operator==(const Pending&) const = default;
};

inline auto json_record(json::Of<Pending>) {
  return json::record<Pending>("Pending", json::field(&Pending::version, "version"),
                               json::field(&Pending::signature, "signature"),
                               json::field(&Pending::channel, "channel"));
}

// The data folder's "updates"; created by nobody but the staging below.
std::filesystem::path update_folder(const std::filesystem::path& data_folder);

// The channel is "stable" and the version parses and is newer than `running`.
std::expected<void, std::string> check_update_channel(const Pending& pending, const SemanticVersion& running);

// "setup.exe" opened once for reading, so that the file that is checked is
// the file that is started. A symlink fails with the system's text; anything
// but a regular file of this user that group and others cannot write fails
// with "Staged update installer is not a private regular file.".
std::expected<ScopedFd, std::string> open_staged_installer(const std::filesystem::path& folder);

// The staged update, when every check passes: both files' sizes, the record,
// the channel and version, the installer's signature with `public_key`
// (nothing is read when the key is missing: `public_key` carries its error).
// The installer's bytes come from `installer_fd` (see open_staged_installer).
std::expected<Pending, std::string> load_pending_update(const std::filesystem::path& folder, int installer_fd,
                                                        const SemanticVersion& running,
                                                        const std::expected<std::string, std::string>& public_key);
// The same, opening "setup.exe" itself.
std::expected<Pending, std::string> load_pending_update(const std::filesystem::path& folder,
                                                        const SemanticVersion& running,
                                                        const std::expected<std::string, std::string>& public_key);

// "pending.json" when it can be read and parsed (at most its size limit),
// else nothing.
std::optional<Pending> read_pending_if_valid(const std::filesystem::path& folder);

// Removes both files; failures are ignored.
void remove_staged_update(const std::filesystem::path& folder);
// Removes "pending.json" only; a failure is ignored.
void remove_pending_marker(const std::filesystem::path& folder);

// An installer on its way into the update folder: written to a hidden
// temporary file (".setup.exe.<hex>", 0600) piece by piece while it is
// hashed, and named "setup.exe" (0700) only by commit, after its signature
// verified. Dropped uncommitted, the temporary file is removed; one a kill
// left behind is removed by remove_interrupted_staging.
class InstallerStaging {
 public:
  static std::expected<InstallerStaging, std::string> create(const std::filesystem::path& folder);
  ~InstallerStaging();
  InstallerStaging(InstallerStaging&&) noexcept;
  InstallerStaging& operator=(InstallerStaging&&) = delete;

  std::expected<void, std::string> write(std::string_view piece);
  // The digest of everything written; once.
  InstallerDigest digest() { return hasher_.finish(); }
  // Synced and renamed over "setup.exe", then "pending.json" written.
  std::expected<void, std::string> commit(const Pending& pending);

 private:
  InstallerStaging(std::filesystem::path folder, std::filesystem::path temporary, int fd);
  std::filesystem::path folder_;
  std::filesystem::path temporary_;  // empty once committed or moved from
  ScopedFd fd_;
  InstallerHasher hasher_;
};

// Writes the verified installer as "setup.exe" (0700), then "pending.json"
// (0600), each through a new file renamed into place.
std::expected<void, std::string> stage_update(const std::filesystem::path& folder, std::string_view installer,
                                              const Pending& pending);

// Removes the temporary files a staging cut off by a kill left in the
// update folder; failures are ignored.
void remove_interrupted_staging(const std::filesystem::path& folder);

}  // namespace morvane::updates
