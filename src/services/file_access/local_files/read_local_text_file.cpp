/*
 * Reads a window of a local text file for a caller whose access is checked first. Authorization
 * yields the resolved path and its pins, and the file is opened through those pins rather than by
 * the path alone. The bytes then stream through the rows into the window, which builds the JSON
 * result from the row count and the hash.
 */
#include "services/file_access/local_files/read_local_text_file.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "services/file_access/local_path_authorization.hpp"
#include "services/file_access/pinned_open.hpp"
#include "services/file_access/policy_path.hpp"

namespace morvane::file_access {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Streams the descriptor's bytes through the rows; returns the row count.
std::expected<std::size_t, std::string> stream_rows(int fd, TextRowStream& rows) {
  std::array<char, kReadChunk> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // An interrupted read is no failure; it is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(std::system_category().message(errno));
    }
    if (got == 0) break;
    auto fed = rows.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    if (!fed) return std::unexpected(std::move(fed.error()));
  }
  // Called only after end of file; a failed read or feed returns earlier without finishing the
  // rows.
  return rows.finish();
}

}  // namespace

std::expected<nlohmann::json, std::string> read_local_text_file(
    const FileAccessContext& context, std::string_view path,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants, const TextWindowRequest& request) {
  auto authorized = authorize_local_file_read(context, path, temporary_grants);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  // This reference points into the authorization result, which therefore has to stay alive and
  // unmoved until the function returns.
  const std::string& resolved = authorized->first;
  auto fail = [&](const std::string& why) { return fmt::format(fmt::runtime(kCouldNotReadText), resolved, why); };

  auto fd = open_pinned_file_read(authorized->second.pins, resolved);
  if (!fd) return std::unexpected(fail(fd.error()));
  TextWindow window(request);
  TextRowStream rows(window);
  auto total = stream_rows(*fd, rows);
  ::close(*fd);
  // The error is checked only after the close, so the descriptor is released on both paths.
  if (!total) return std::unexpected(fail(total.error()));
  return window.result(TextWindowSource{"read_file", strip_verbatim_prefix(resolved), std::nullopt}, *total,
                       rows.sha256_hex());
}

}  // namespace morvane::file_access
