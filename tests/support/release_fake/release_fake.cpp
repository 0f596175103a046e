/*
 * Serves a release manifest and an installer from a scripted TLS server, and makes keys and
 * signatures by running the minisign program. Setters and the server's responder share one Content
 * under its mutex, so a test may change what is served between requests. Generating a key and
 * signing both go through run_program, and a failed run throws with the text of its log.
 */
#include "release_fake/release_fake.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

extern char** environ;

namespace morvane::testing {

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Standard base64 with padding, no line breaks.
std::string to_base64(const std::string& bytes) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte. For 4 bytes, (4 + 2) / 3
  // gives 2 groups, so 8 characters in a buffer of 9; the resize then cuts the NUL off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

void must_run(const std::vector<std::string>& argv, const fs::path& log) {
  if (run_program(argv, log) != 0) {
    throw std::runtime_error(fmt::format("{} failed: {}", fmt::join(argv, " "), read_all(log)));
  }
}

}  // namespace

// Gives -1 both when the program could not be spawned and when a signal ended it. `argv` must hold
// at least the program name, which is looked up on PATH if it has no slash.
int run_program(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the opening of the log as descriptor 1: both outputs then share one open file and
  // its offset, so neither overwrites the other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The paths are built from `folder_`, not from the moved-out parameter; this relies on `folder_`
// being declared first in the class.
MinisignKey::MinisignKey(fs::path folder)
    : folder_(std::move(folder)), public_file_(folder_ / "release.pub"), secret_file_(folder_ / "release.key") {
  fs::create_directories(folder_);
  // -W makes a key without a password, as nobody could type one with stdin on /dev/null; -f
  // replaces a key pair left in the folder.
  must_run({"minisign", "-G", "-W", "-f", "-p", public_file_.string(), "-s", secret_file_.string()},
           folder_ / "minisign-generate.log");
}

std::string MinisignKey::public_key_base64() const { return to_base64(read_all(public_file_)); }

// The suffix is added to the full name: setup.exe gives setup.exe.minisig.
fs::path MinisignKey::signature_file(const fs::path& file) const { return fs::path(file.string() + ".minisig"); }

std::string MinisignKey::sign(const fs::path& file, bool legacy, const std::string& trusted_comment) const {
  std::vector<std::string> argv = {"minisign", "-S", "-s", secret_file_.string(), "-m", file.string(),
                                   "-x", signature_file(file).string(), "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  must_run(argv, folder_ / "minisign-sign.log");
  return to_base64(read_all(signature_file(file)));
}

struct FakeReleaseServer::Content {
  std::mutex mutex;
  nlohmann::json manifest;
  std::optional<ScriptedResponse> installer;
};

FakeReleaseServer::FakeReleaseServer()
    : server_(FakeProviderServer::Options{.tls = true}), content_(std::make_shared<Content>()) {
  // The responder holds its own pointer to Content. `content_` is declared after `server_` and so
  // destroyed before it, and this copy keeps the data alive for as long as the responder exists.
  server_.set_responder([content = content_](const RecordedRequest& request) -> std::optional<ScriptedResponse> {
    std::lock_guard lock(content->mutex);
    // A null manifest means none was set, and the request falls through to the 404.
    if (request.path == kReleaseManifestPath && !content->manifest.is_null()) {
      return ScriptedResponse::json(200, content->manifest.dump());
    }
    if (request.path == kReleaseInstallerPath && content->installer) return *content->installer;
    return ScriptedResponse::text(404, "not found");
  });
}

std::string FakeReleaseServer::origins() const { return "release=" + server_.base_url(); }

nlohmann::json FakeReleaseServer::manifest(const std::string& version, const std::string& signature,
                                           const std::string& notes) const {
  return {{"version", version},
          {"notes", notes},
          {"pub_date", "2026-12-01T00:00:00Z"},
          {"channel", "stable"},
          {"product", "morvane-desktop"},
          {"platforms", {{"linux-x86_64", {{"signature", signature}, {"url", installer_url()}}}}}};
}

void FakeReleaseServer::set_manifest(nlohmann::json manifest) {
  std::lock_guard lock(content_->mutex);
  content_->manifest = std::move(manifest);
}

void FakeReleaseServer::set_installer(std::optional<ScriptedResponse> response) {
  std::lock_guard lock(content_->mutex);
  content_->installer = std::move(response);
}

std::vector<std::string> FakeReleaseServer::paths() const {
  std::vector<std::string> paths;
  for (const auto& request : server_.requests()) paths.push_back(request.path);
  return paths;
}

bool FakeReleaseServer::wait_for_requests(std::size_t count) const {
  return server_.wait_for_requests(count, std::chrono::seconds(30));
}

}  // namespace morvane::testing
