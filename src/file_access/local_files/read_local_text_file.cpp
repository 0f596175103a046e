#include "file_access/local_files/read_local_text_file.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "file_access/local_files/descriptor_chunks.hpp"
#include "file_access/local_path_authorization.hpp"
#include "file_access/pinned_open.hpp"
#include "file_access/policy_path.hpp"

namespace morvane::file_access {

std::expected<nlohmann::json, std::string> read_local_text_file(
    const FileAccessContext& context, std::string_view path,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants, const TextWindowRequest& request) {
  auto authorized = authorize_local_file_read(context, path, temporary_grants);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  const std::string& resolved = authorized->first;
  auto fail = [&](const std::string& why) { return fmt::format(fmt::runtime(kCouldNotReadText), resolved, why); };

  auto fd = open_pinned_file_read(authorized->second.pins, resolved);
  if (!fd) return std::unexpected(fail(fd.error()));
  TextWindow window(request);
  TextRowStream rows(window);
  auto streamed = read_descriptor_chunks(*fd, [&](std::string_view piece) { return rows.feed(piece); });
  ::close(*fd);
  if (!streamed) return std::unexpected(fail(streamed.error()));
  auto total = rows.finish();
  if (!total) return std::unexpected(fail(total.error()));
  return window.result(TextWindowSource{"read_file", strip_verbatim_prefix(resolved), std::nullopt}, *total,
                       rows.sha256_hex());
}

}  // namespace morvane::file_access
