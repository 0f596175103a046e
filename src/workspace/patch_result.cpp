/*
 * Turns the per-file outcomes of a patch into the JSON answer: one object per file, in the order
 * given, plus totals by kind of operation. The totals are counted from the same list, so they
 * agree with the entries.
 */
#include "workspace/workspace_patch_commit.hpp"

#include <algorithm>

namespace morvane::workspace {
namespace {

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  // An absent value becomes an explicit null, so the key is present in every entry.
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json patch_file_result_json(const std::vector<PatchFileResult>& files) {
  // Starting from an array makes an empty list come out as [] rather than null.
  nlohmann::json out = nlohmann::json::array();
  for (const PatchFileResult& file : files) {
    out.push_back({{"bytesAfter", or_null(file.bytes_after)},
                   {"bytesBefore", or_null(file.bytes_before)},
                   {"operation", file.operation},
                   {"path", file.path},
                   {"previousPath", or_null(file.previous_path)},
                   {"previousSha256", or_null(file.previous_sha256)},
                   {"sha256", or_null(file.sha256)}});
  }
  return out;
}

nlohmann::json build_patch_result(const std::vector<PatchFileResult>& files) {
  auto count = [&](std::string_view operation) {
    // The operation text must match exactly; an entry with another text is still listed under
    // files but adds to no total.
    return std::ranges::count_if(files, [&](const PatchFileResult& file) { return file.operation == operation; });
  };
  return {{"added", count("added_file")},   {"deleted", count("deleted_file")},   {"files", patch_file_result_json(files)},
          {"moved", count("moved_file")},   {"ok", true},                         {"operation", "applied_patch"},
          {"updated", count("updated_file")}};
}

}  // namespace morvane::workspace
