#pragma once

// The release service on 127.0.0.1 over TLS, and release keys made with
// Debian's minisign at test time.
//
//   MinisignKey key(folder);
//   FakeReleaseServer releases;
//   releases.set_manifest(releases.manifest("0.2.0", key.sign(installer_file)));
//   releases.set_installer(ScriptedResponse::text(200, bytes).split_every(4096));
//   ... run the program with releases.origins(), releases.ca_file() and key.public_key_base64() ...

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_provider/fake_provider_server.hpp"

namespace morvane::testing {

// Runs `argv` (no shell) and gives its exit status; output goes to `log`.
int run_program(const std::vector<std::string>& argv, const std::filesystem::path& log);

// A minisign key pair without a password, in `folder`.
class MinisignKey {
 public:
  explicit MinisignKey(std::filesystem::path folder);

  // Base64 of the public key file, as the program's configuration holds it.
  std::string public_key_base64() const;
  const std::filesystem::path& public_key_file() const { return public_file_; }

  // Base64 of the signature file of `file`; pre-hashed unless `legacy`.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:1765900000\tfile:setup.exe") const;
  // The signature file written by the last sign().
  std::filesystem::path signature_file(const std::filesystem::path& file) const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path public_file_;
  std::filesystem::path secret_file_;
};

inline constexpr const char* kReleaseManifestPath = "/releases/desktop/stable/linux-x86_64/manifest.json";
inline constexpr const char* kReleaseInstallerPath = "/downloads/morvane-0.2.0-setup.exe";

class FakeReleaseServer {
 public:
  FakeReleaseServer();

  // "release=https://127.0.0.1:PORT" for MORVANE_TEST_SERVICE_ORIGINS.
  std::string origins() const;
  std::filesystem::path ca_file() const { return server_.ca_file(); }
  std::string installer_url() const { return server_.url(kReleaseInstallerPath); }

  // A manifest of `version` naming this server's installer.
  nlohmann::json manifest(const std::string& version, const std::string& signature,
                          const std::string& notes = "Faster start-up.") const;

  void set_manifest(nlohmann::json manifest);
  // Played for every installer request; none answers 404.
  void set_installer(std::optional<ScriptedResponse> response);

  // Paths of the requests received, in order.
  std::vector<std::string> paths() const;
  bool wait_for_requests(std::size_t count) const;
  void release_held() { server_.release_held(); }

  struct Content;

 private:
  FakeProviderServer server_;
  std::shared_ptr<Content> content_;
};

}  // namespace morvane::testing
