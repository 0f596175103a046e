/*
 * Turns planned MCP artifacts into managed server rows, either for a downloaded program started
 * over stdio or for a server reached by URL. The binary path fetches and checksums an archive,
 * unpacks it into a staging folder, checks the program's own digest and publisher, and records a
 * receipt of the files. The steps build on one another, and a failed one ends the install with an
 * error text. Both paths finish in with_server, which has the row validated. Results go into a
 * copy of the planned item, so the plan itself stays unchanged.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "enterprise/artifact_download.hpp"
#include "enterprise/artifact_installers.hpp"
#include "enterprise/detail/artifact_installs.hpp"
#include "enterprise/install_checks.hpp"
#include "enterprise/managed_rows.hpp"
#include "enterprise/staging_folders.hpp"
#include "mcp/mcp_validation.hpp"
#include "platform/publisher_signature.hpp"
#include "skills/skill_archives.hpp"
#include "utils/hex.hpp"
#include "utils/scoped_fd.hpp"
#include "utils/sha256.hpp"
#include "utils/system_error_text.hpp"

namespace morvane::enterprise::detail {
namespace {

namespace fs = std::filesystem;

// The text is a run-time value, so fmt cannot check it while compiling; a placeholder without a
// matching argument makes fmt throw.
template <class... Args>
std::unexpected<std::string> refuse(const char* text, const Args&... args) {
  return std::unexpected(fmt::format(fmt::runtime(text), args...));
}

std::optional<std::string> publisher_ca_file() {
#ifdef MORVANE_TESTING
  // This override exists only in test builds, and an unset or empty variable counts as none.
  if (const char* file = std::getenv("MORVANE_TEST_CA_FILE"); file != nullptr && *file != '\0') return file;
#endif
  return std::nullopt;
}

}  // namespace

std::vector<mcp::McpVariableInput> server_variables(const EnterpriseArtifactManifestItem& item) {
  std::vector<mcp::McpVariableInput> out;
  for (const auto& variable : item.variables) {
    mcp::McpVariableInput input{.name = variable.name, .value = std::nullopt, .secret = variable.secret,
                                .secret_value = std::nullopt};
    // A secret's value goes into secret_value and never into value. A secret without a value
    // leaves both empty.
    if (!variable.secret) input.value = variable.value;
    else if (variable.value) input.secret_value = std::optional<std::string>(*variable.value);
    out.push_back(std::move(input));
  }
  return out;
}

namespace {

// The row stores what the validator returns, not the upsert passed in, and managed is set only
// when validation succeeds.
Installed with_server(InstalledArtifact out, const std::string& local_id, mcp::McpServerUpsert upsert) {
  auto validated = mcp::validate_mcp_server_upsert(std::move(upsert));
  if (!validated) return std::unexpected(std::move(validated.error()));
  out.managed = ManagedMcpServer{local_id, std::move(*validated)};
  return out;
}

// The staged program's digest, read from the one descriptor the signature
// check reads too.
std::expected<std::string, std::string> descriptor_digest(int fd) {
  Sha256 hash;
  std::vector<char> buffer(1 << 16);
  // pread takes its offset from at, so the descriptor's own position does not move before the
  // signature check. If reads fill the buffer, a 150000-byte file arrives as 65536, 65536 and
  // 18928 bytes, and a read of 0 ends the loop. An interrupted read is retried at the same offset.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error_text(errno));
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    at += n;
  }
  const Sha256Digest bytes = hash.finish();
  return lower_hex(bytes);
}

}  // namespace

// entry.local_id must hold a value, because it is dereferenced without a test. install_folder may
// be empty, which is refused further down.
Installed install_mcp_binary(const EnterpriseService& service, const PlannedArtifact& entry,
                             const fs::path& staging_root) {
  InstalledArtifact out{.item = entry.item};
  auto& item = out.item;
  auto url = require_binary_field(item.download_url, "download_url", item);
  if (!url) return std::unexpected(std::move(url.error()));
  auto digest = require_binary_field(item.archive_sha256, "archive_sha256", item);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (!item.archive_size_bytes) return refuse(kBinaryMissingSize, item.name);

  auto archive = download_artifact_archive(kMcpBinaryLabel, *url, *item.archive_size_bytes, service.client.cancel);
  if (!archive) return std::unexpected(std::move(archive.error()));
  // The comparison comes before unpacking, so an archive that differs from the manifest's digest
  // never reaches the staging folder.
  if (!digest_matches(*digest, sha256_hex(*archive))) return refuse(kBinaryChecksumMismatch, item.name);

  const fs::path payload = staged_payload_path(staging_root, item.id, item.revision);
  std::error_code error;
  // Leftovers from an earlier attempt would otherwise stay beside the new files and could end up
  // in the receipt. remove_all reports no error when the folder does not exist.
  fs::remove_all(payload, error);
  if (!error) fs::create_directories(payload, error);
  if (error) return std::unexpected(error.message());
  if (auto unpacked = skills::extract_archive_safely(*archive, payload, kMcpBinaryArchiveLabel, kMcpBinaryExpansionLimit);
      !unpacked)
    return std::unexpected(std::move(unpacked.error()));
  archive->clear();

  if (auto given = require_binary_field(item.executable_relative_path, "executable_relative_path", item); !given)
    return std::unexpected(std::move(given.error()));
  // The raw field can be passed here because the path check trims it again; the call above only
  // proves that it is present and not blank.
  auto relative = validate_executable_path(*item.executable_relative_path);
  if (!relative) return std::unexpected(std::move(relative.error()));
  const fs::path executable = payload / *relative;
  // O_NOFOLLOW refuses a symlink as the final component only. The fstat test then turns away
  // directories and other non-regular files that open may accept.
  const ScopedFd program(::open(executable.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!program.valid() || ::fstat(program.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return refuse(kBinaryNoExecutable, item.name, *relative);

  auto expected_digest = require_binary_field(item.executable_sha256, "executable_sha256", item);
  if (!expected_digest) return std::unexpected(std::move(expected_digest.error()));
  auto program_digest = descriptor_digest(program.get());
  if (!program_digest) return std::unexpected(std::move(program_digest.error()));
  if (!digest_matches(*expected_digest, *program_digest)) return refuse(kBinaryExecutableMismatch, item.name);

  // A failed signature check is not an error in itself: signer stays empty, publisher_status
  // reports "untrusted", and the policy decides. Under "observe" the install goes on with that
  // status recorded in the item.
  std::optional<std::string> signer;
  const bool signed_binary = item.authenticode_signed.value_or(false);
  if (signed_binary)
    if (auto verified = platform::verify_publisher_signature(program.get(), executable, publisher_ca_file()))
      signer = std::move(verified->signer_spki_sha256);
  const std::string status = publisher_status(signed_binary, signer, item.expected_publisher_spki_sha256);
  item.publisher_verification = status;
  if (!publisher_policy_allows(item.publisher_policy, status)) return refuse(kPublisherNotApproved, item.name, status);

  auto receipt = folder_receipt(payload);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  item.installed_files = std::move(*receipt);
  if (!entry.install_folder) return refuse(kBinaryNoRevisionPath, item.name);
  // The launch check joins the stored path with the install folder, so the
  // stored path is the cleaned one the command was built from.
  item.executable_relative_path = *relative;

  // The checks above ran on the staged copy, but the command points into the install folder:
  // "/data/rev" and "bin/tool" give "/data/rev/bin/tool". Build this before out is moved, since
  // item refers into out.
  mcp::McpServerUpsert upsert{.id = *entry.local_id,
                              .name = item.name,
                              .description = item.description,
                              .transport = "stdio",
                              .stdio_launch_mode = "executable",
                              .command = (fs::path(*entry.install_folder) / *relative).string(),
                              .url = std::nullopt,
                              .args = item.args,
                              .variables = server_variables(item),
                              .headers = {},
                              .sandbox = item.sandbox,
                              .enabled = item.enabled && item.autostart};
  return with_server(std::move(out), *entry.local_id, std::move(upsert));
}

// Nothing is downloaded or staged for a URL server, so the item gets no receipt or publisher
// status here. entry.local_id must hold a value, and the server starts enabled only if the item is
// both enabled and set to autostart.
Installed install_mcp_http(const PlannedArtifact& entry) {
  InstalledArtifact out{.item = entry.item};
  const auto& item = out.item;
  std::vector<mcp::McpHeaderTemplateInput> headers;
  for (const auto& header : item.headers) headers.push_back({header.name, header.value_template});
  mcp::McpServerUpsert upsert{.id = *entry.local_id,
                              .name = item.name,
                              .description = item.description,
                              .transport = "url",
                              .stdio_launch_mode = std::nullopt,
                              .command = std::nullopt,
                              .url = item.url,
                              .args = {},
                              .variables = server_variables(item),
                              .headers = std::move(headers),
                              .sandbox = std::nullopt,
                              .enabled = item.enabled && item.autostart};
  return with_server(std::move(out), *entry.local_id, std::move(upsert));
}

}  // namespace morvane::enterprise::detail
