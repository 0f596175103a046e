/*
 * Turns a file or folder on disk into archive entries, descending into folders.
 * collect_source_entries calls itself for each member that folder_members names, and every level
 * adds to the same `entries` and `total`, so the limits cover the whole collection. Content is
 * kept in the entries or, when a writer is given, goes straight to it. After a failure both may
 * hold part of a source, so the caller has to drop them.
 */
#include "documents/archives/archive_sources.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "documents/archives/archive_entry_rules.hpp"
#include "documents/archives/archive_reading.hpp"
#include "documents/detail/archives/failure.hpp"
#include "file_access/local_path_authorization.hpp"
#include "file_access/pinned_open.hpp"
#include "utils/scoped_fd.hpp"
#include "utils/system_error_text.hpp"
#include "utils/utf8.hpp"

namespace morvane::documents {
namespace {

// The member names of an open folder, which it closes; "." and ".." left out.
std::expected<std::vector<std::string>, std::string> folder_members(int fd, std::size_t room) {
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close.
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    // Saved first, because close may change errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_error_text(error));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* member = ::readdir(stream);
    if (member == nullptr) {
      const int error = errno;
      ::closedir(stream);
      if (error != 0) return std::unexpected(system_error_text(error));
      return names;
    }
    const std::string_view name = member->d_name;
    if (name == "." || name == "..") continue;
    // A folder with too many members fails before any member is read.
    if (names.size() >= room) {
      ::closedir(stream);
      return detail::failure(kArchiveEntryLimit);
    }
    names.emplace_back(name);
  }
}

}  // namespace

std::expected<void, std::string> collect_source_entries(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    const std::string& path, const std::string& entry_path, std::vector<ArchiveEntry>& entries, std::uint64_t& total,
    const std::function<void()>& after_pinning, ArchiveFileWriter* writer) {
  if (entries.size() >= kMaxArchiveEntries) return detail::failure(kArchiveEntryLimit);
  struct stat status {};
  // lstat does not follow a link, so the link itself is seen and later refused as special.
  if (::lstat(path.c_str(), &status) != 0) return std::unexpected(system_error_text(errno));
  const bool is_folder = S_ISDIR(status.st_mode);
  // Links, and also devices, FIFOs and sockets: reading one could block or
  // never end.
  const bool special = !is_folder && !S_ISREG(status.st_mode);
  auto validated = validate_archive_entry_path(entry_path, is_folder);
  if (!validated) return std::unexpected(std::move(validated.error()));
  auto authorized = file_access::authorize_local_paths(
      context, {file_access::LocalPathRequest{path, file_access::FileAccessTier::Read, is_folder}}, grants,
      after_pinning);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  // Refused only after authorization, so a path that may not be read gives that error first.
  if (special) return detail::failure(kArchiveSpecialEntry);

  if (!is_folder) {
    auto fd = file_access::open_pinned_file_read(authorized->pins, path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (writer == nullptr) {
      // The limit is what earlier files left over; read_bounded also closes the descriptor.
      auto data = read_bounded(*fd, kMaxExpandedBytes - total);
      if (!data) return std::unexpected(std::move(data.error()));
      // Taken before the data is moved into the entry.
      const std::uint64_t size = data->size();
      entries.push_back(ArchiveEntry{std::move(*validated), std::move(*data), size, false});
      total += size;
      return {};
    }
    const ScopedFd file(*fd);
    struct stat opened {};
    // Asks the opened file for its size, since the path may have changed after lstat.
    if (::fstat(file.get(), &opened) != 0) return std::unexpected(system_error_text(errno));
    const auto size = static_cast<std::uint64_t>(opened.st_size);
    auto added = writer->add_file(*validated, file.get(), size, kMaxExpandedBytes - total);
    if (!added) return added;
    // The content is already with the writer; the entry still counts towards the limits and the
    // final check.
    entries.push_back(ArchiveEntry{std::move(*validated), {}, size, false});
    total += size;
    return {};
  }

  // The folder goes in before its members, so an empty folder is kept too.
  entries.push_back(ArchiveEntry{*validated, {}, 0, true});
  if (writer != nullptr) writer->add_folder(*validated);
  auto fd = file_access::open_pinned_path(authorized->pins, path, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // The folder itself is already counted: were the limit 10 with 4 entries so far, 6 members would
  // fit.
  auto members = folder_members(*fd, kMaxArchiveEntries - std::min(entries.size(), kMaxArchiveEntries));
  if (!members) return std::unexpected(std::move(members.error()));
  // readdir gives no fixed order; sorting makes the entry order repeatable.
  std::ranges::sort(*members);
  for (const std::string& name : *members) {
    if (!validate_utf8(name)) return detail::failure(kArchivePathNotUtf8);
    // Each member goes through its own type check and authorization.
    auto member = collect_source_entries(context, grants, path + "/" + name, *validated + "/" + name, entries, total,
                                         after_pinning, writer);
    if (!member) return member;
  }
  return {};
}

}  // namespace morvane::documents
