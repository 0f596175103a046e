/*
 * Runs the three archive tools. run_archive_operation checks the capability switch and then picks
 * list, extract or create by tool id. Listing and extraction both start in open_archive_file,
 * which takes the format from the path's ending, authorizes the read and opens the file through
 * the pins. Extraction and creation both get their target from parse_destination_path, which wants
 * a free name in an existing folder. The first failure ends the operation and goes back to the
 * caller as text; nothing is kept between calls.
 */
#include "documents/archives/archive_operation.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include "documents/archives/archive_entry_rules.hpp"
#include "documents/archives/archive_extraction.hpp"
#include "documents/archives/archive_reading.hpp"
#include "documents/archives/archive_sources.hpp"
#include "documents/archives/archive_writing.hpp"
#include "documents/detail/archives/failure.hpp"
#include "file_access/local_path_authorization.hpp"
#include "file_access/pinned_open.hpp"
#include "file_access/pinned_outputs.hpp"
#include "file_access/policy_path.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::documents {
namespace {

using file_access::FileAccessTier;
using file_access::LocalPathRequest;
using Grants = std::vector<file_access::TemporaryFileAccessGrant>;

// kSourcesCount spells this number out in its text, so the two change together.
constexpr std::size_t kMaxSources = 32;
// The largest offset plus the largest limit is 4,296, so the sums in list and entry_page cannot
// overflow.
constexpr std::uint64_t kMaxOffset = 4096;
constexpr std::uint64_t kMaxLimit = 200;
constexpr std::uint64_t kDefaultLimit = 100;

// A missing member, a value that is no string and a blank text all give the same error. Trimming
// serves the blank test alone: the text is returned as it came, so " a.zip" keeps its leading
// space.
std::expected<std::string, std::string> required_text(const nlohmann::json& arguments, const char* name) {
  const auto member = arguments.is_object() ? arguments.find(name) : arguments.end();
  if (member == arguments.end() || !member->is_string() ||
      trim_unicode_whitespace(decode_utf8_lossy(member->get_ref<const std::string&>())).empty()) {
    return std::unexpected(fmt::format(fmt::runtime(kArgumentRequired), name));
  }
  return member->get<std::string>();
}

// A missing member gives `fallback` without a range check, so the caller passes one that lies in
// the range. A value outside the range is refused rather than clamped: with 1 to 200, a limit of 0
// or 201 is an error.
std::expected<std::uint64_t, std::string> bounded_integer_argument(const nlohmann::json& arguments, const char* name,
                                                                   std::uint64_t fallback, std::uint64_t min,
                                                                   std::uint64_t max) {
  const auto member = arguments.is_object() ? arguments.find(name) : arguments.end();
  if (member == arguments.end()) return fallback;
  // Only an integer written as such: 1.0, -1 and null are refused.
  if (member->is_number_unsigned()) {
    const auto value = member->get<std::uint64_t>();
    if (value >= min && value <= max) return value;
  } else if (member->is_number_integer() && member->get<std::int64_t>() >= 0) {
    // A non-negative integer parsed from JSON text is stored as unsigned; this branch takes one
    // that was put into the JSON from a signed C++ integer.
    const auto value = static_cast<std::uint64_t>(member->get<std::int64_t>());
    if (value >= min && value <= max) return value;
  }
  return std::unexpected(fmt::format(fmt::runtime(kArgumentRange), name, min, max));
}

std::string display(const std::string& path) { return file_access::strip_verbatim_prefix(path); }

// Checks the target before any work is done for it. The existence test does not follow links, so a
// link that points nowhere also counts as existing.
std::expected<std::string, std::string> parse_destination_path(const nlohmann::json& arguments) {
  auto text = required_text(arguments, "destinationPath");
  if (!text) return text;
  auto path = file_access::normalize_policy_path(*text);
  if (!path) return path;
  if (file_access::path_exists_no_follow(*path)) return detail::failure(kDestinationExists);
  // stat follows links, so a parent that is a link to a folder is accepted.
  struct stat parent {};
  if (*path == "/" || ::stat(file_access::parent_path_of(*path).c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode)) {
    return detail::failure(kDestinationParentMissing);
  }
  return path;
}

// The archive file of a listing or an extraction, opened whole, or for a
// listing only looked at (see list_archive_file). The authorization is kept
// by the caller until the operation ends.
struct OpenedArchive {
  std::string path;
  // With their data for an extraction; for a listing the data is empty and `size` holds the
  // declared length.
  std::vector<ArchiveEntry> entries;
  file_access::LocalPathAuthorization authorization;
};

// The format is settled first, so a path with an unsupported ending fails before anything is
// authorized or opened.
std::expected<OpenedArchive, std::string> open_archive_file(const file_access::FileAccessContext& context,
                                                            const Grants& grants, const nlohmann::json& arguments,
                                                            bool listing) {
  auto text = required_text(arguments, "path");
  if (!text) return std::unexpected(std::move(text.error()));
  auto path = file_access::normalize_policy_path(*text);
  if (!path) return std::unexpected(std::move(path.error()));
  auto format = archive_format_for_path(*path);
  if (!format) return std::unexpected(std::move(format.error()));
  auto authorized =
      file_access::authorize_local_paths(context, {LocalPathRequest{*path, FileAccessTier::Read, false}}, grants);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  // Through the pin: a file swapped after the check is refused.
  auto fd = file_access::open_pinned_file_read(authorized->pins, *path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // Both branches give the descriptor away: list_archive_file and read_bounded close it on success
  // and on failure, so it must not be closed here.
  std::expected<std::vector<ArchiveEntry>, std::string> entries;
  if (listing) {
    entries = list_archive_file(*fd, *format);
  } else {
    auto bytes = read_bounded(*fd, kMaxArchiveFileBytes);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    entries = open_archive(*bytes, *format);
  }
  if (!entries) return std::unexpected(std::move(entries.error()));
  // The authorization moves out with the entries, which keeps it alive past this call.
  return OpenedArchive{std::move(*path), std::move(*entries), std::move(*authorized)};
}

// Entries from `offset` up to, but without, offset + limit. An offset at or past the end gives an
// empty array, not an error. Folders show size 0, because the readers refuse a folder with data.
nlohmann::json entry_page(const std::vector<ArchiveEntry>& entries, std::uint64_t offset, std::uint64_t limit) {
  nlohmann::json page = nlohmann::json::array();
  for (std::uint64_t i = offset; i < entries.size() && i < offset + limit; ++i) {
    const ArchiveEntry& entry = entries[i];
    page.push_back({{"path", entry.path}, {"kind", entry.is_folder ? "folder" : "file"}, {"size", entry.size}});
  }
  return page;
}

// Each page opens and checks the archive anew, so offsets carry over from one call to the next
// only while the file stays the same.
std::expected<nlohmann::json, std::string> list(const file_access::FileAccessContext& context, const Grants& grants,
                                                const nlohmann::json& arguments) {
  auto archive = open_archive_file(context, grants, arguments, true);
  if (!archive) return std::unexpected(std::move(archive.error()));
  auto offset = bounded_integer_argument(arguments, "offset", 0, 0, kMaxOffset);
  if (!offset) return std::unexpected(std::move(offset.error()));
  auto limit = bounded_integer_argument(arguments, "limit", kDefaultLimit, 1, kMaxLimit);
  if (!limit) return std::unexpected(std::move(limit.error()));
  const std::uint64_t total = archive->entries.size();
  // The next page's first index, or null when this page reaches the end. With 250 entries and a
  // limit of 100, offset 100 gives 200 as the next offset; offset 200 gives 300, which is past
  // 250, so null. An end equal to the total is null too, which spares the caller an empty last
  // page.
  const std::uint64_t end = *offset + *limit;
  return nlohmann::json{{"path", display(archive->path)},
                        {"entries", entry_page(archive->entries, *offset, *limit)},
                        {"totalEntries", total},
                        {"nextOffset", end < total ? nlohmann::json(end) : nlohmann::json()}};
}

// The sum cannot wrap: while reading, exceeds_allowance keeps the running total within
// kMaxExpandedBytes.
std::uint64_t expanded_bytes(const std::vector<ArchiveEntry>& entries) {
  std::uint64_t sum = 0;
  for (const ArchiveEntry& entry : entries) sum += entry.size;
  return sum;
}

// The archive is read, expanded and checked in memory before the destination is looked at, so a
// bad archive writes nothing.
std::expected<nlohmann::json, std::string> extract(const file_access::FileAccessContext& context, const Grants& grants,
                                                   const nlohmann::json& arguments,
                                                   const std::optional<std::string>& call_id) {
  auto archive = open_archive_file(context, grants, arguments, false);
  if (!archive) return std::unexpected(std::move(archive.error()));
  auto destination = parse_destination_path(arguments);
  if (!destination) return std::unexpected(std::move(destination.error()));
  // The staging name comes from the call id, so remove_interrupted_extraction, given the same id,
  // can find the folder after a kill.
  auto extracted =
      extract_archive(context, grants, *destination, archive->entries, extraction_staging_name(call_id));
  if (!extracted) return std::unexpected(std::move(extracted.error()));
  return nlohmann::json{{"path", display(*destination)},
                        {"entries", archive->entries.size()},
                        {"expandedBytes", expanded_bytes(archive->entries)}};
}

// The destination is checked and authorized before the sources are looked at, and its pins carry
// the write below.
std::expected<nlohmann::json, std::string> create(const file_access::FileAccessContext& context, const Grants& grants,
                                                  const nlohmann::json& arguments) {
  auto destination = parse_destination_path(arguments);
  if (!destination) return std::unexpected(std::move(destination.error()));
  auto format = archive_format_for_path(*destination);
  if (!format) return std::unexpected(std::move(format.error()));
  auto authorized = file_access::authorize_local_paths(
      context, {LocalPathRequest{*destination, FileAccessTier::Write, false}}, grants);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  // parse_destination_path has already refused arguments that are no object, so this searches a
  // real object.
  const auto sources = arguments.find("sources");
  if (sources == arguments.end() || !sources->is_array() || sources->empty() || sources->size() > kMaxSources) {
    return detail::failure(kSourcesCount);
  }
  // Each source goes into the archive as it is read, into a file that takes
  // the destination's name only when the whole archive was written: a
  // failure, or a kill, leaves nothing there.
  std::vector<ArchiveEntry> entries;
  // Set by the callback as its last step, and used only after the write succeeded.
  std::uint64_t bytes = 0;
  auto written = file_access::write_new_file_streamed_pinned(
      authorized->pins, *destination, [&](int fd) -> std::expected<void, std::string> {
        // One writer and one `total` serve every source, so the byte limit holds for the archive
        // as a whole, not for each source.
        ArchiveFileWriter writer(fd, *format);
        std::uint64_t total = 0;
        for (const nlohmann::json& source : *sources) {
          if (!source.is_string()) return detail::failure(kSourceNotText);
          auto path = file_access::normalize_policy_path(source.get_ref<const std::string&>());
          if (!path) return std::unexpected(std::move(path.error()));
          // A source enters the archive under its last path part: /a/docs becomes docs, with
          // members such as docs/x.txt. The root has no such part and is refused. /a/docs and
          // /b/docs would both be docs; nothing here renames one.
          const std::string name = *path == "/" ? std::string() : file_access::leaf_name_of(*path);
          if (name.empty() || !validate_utf8(name)) return detail::failure(kSourceName);
          auto collected = collect_source_entries(context, grants, *path, name, entries, total, nullptr, &writer);
          if (!collected) return collected;
        }
        // Rules over the whole set can run only once every source is collected. By then the
        // content is written, but an error returned here still keeps the file from taking the
        // destination's name.
        if (auto checked = check_archive_entries(entries); !checked) return checked;
        // Comes after the last entry and gives the archive's length.
        auto length = writer.finish();
        if (!length) return std::unexpected(std::move(length.error()));
        bytes = *length;
        return {};
      });
  if (!written) return std::unexpected(std::move(written.error()));
  return nlohmann::json{{"path", display(*destination)}, {"entries", entries.size()}, {"bytes", bytes}};
}

}  // namespace

std::expected<ArchiveFormat, std::string> archive_format_for_path(std::string_view path) {
  const std::string text = ascii_lower(decode_utf8_lossy(path));
  if (text.ends_with(".tar.gz") || text.ends_with(".tgz")) return ArchiveFormat::TarGz;
  if (text.ends_with(".tar")) return ArchiveFormat::Tar;
  if (text.ends_with(".zip")) return ArchiveFormat::Zip;
  return detail::failure(kUnsupportedFormat);
}

// The switch comes first, so with archives disabled an unknown tool id also gets the disabled
// error. `call_id` matters to the extraction alone.
std::expected<nlohmann::json, std::string> run_archive_operation(const file_access::FileAccessContext& context,
                                                                 const Grants& grants, bool archives_enabled,
                                                                 std::string_view tool_id,
                                                                 const nlohmann::json& arguments,
                                                                 const std::optional<std::string>& call_id) {
  if (!archives_enabled) return detail::failure(kArchivesDisabled);
  if (tool_id == kArchiveListTool) return list(context, grants, arguments);
  if (tool_id == kArchiveExtractTool) return extract(context, grants, arguments, call_id);
  if (tool_id == kArchiveCreateTool) return create(context, grants, arguments);
  return detail::failure(kUnknownArchiveOperation);
}

}  // namespace morvane::documents
