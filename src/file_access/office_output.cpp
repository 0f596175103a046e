/*
 * Names a fresh output path for an Office operation and, as a separate step, creates the folder
 * that path lies in.
 */
#include "file_access/office_output.hpp"

#include "file_access/pinned_outputs.hpp"
#include "utils/ids.hpp"

namespace morvane::file_access {

std::filesystem::path office_output_path(const FileAccessContext& context, std::string_view extension) {
  // The extension comes without its dot: "pdf" gives "output.pdf".
  return context.scratch_root / new_prefixed_id("office") / ("output." + std::string(extension));
}

std::expected<PinnedPaths, std::string> create_office_output_folder(const std::filesystem::path& output) {
  const std::string folder = output.parent_path().string();
  // pin_new_output_folder fails unless the parent is already in the pins, so this must run first.
  auto pins = pin_existing_path({{folder, FileAccessTier::Write}});
  if (!pins) return pins;
  // The documents handed to Office may be private; nobody else may read them.
  auto created = pin_new_output_folder(*pins, folder, 0700);
  if (!created) return std::unexpected(std::move(created.error()));
  return pins;
}

}  // namespace morvane::file_access
