// Workspace logical paths. Input: the current conversation id, a line feed,
// the current process id, a line feed, then the path. The ids are the
// program's own (letters, digits, "-" and "_"); any other is taken as none.
// A resolved path stays below the files root, and its logical path resolves
// to the same place again.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "fuzz_input.hpp"
#include "workspace/workspace_logical_path.hpp"

namespace {

using namespace morvane;

std::optional<std::string> id_or_none(std::string_view text) {
  const bool own = !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  return own ? std::optional<std::string>(text) : std::nullopt;
}

void check_below_root(const std::filesystem::path& root, const std::filesystem::path& resolved) {
  const auto below = resolved.lexically_relative(root);
  if (below.empty()) morvane::fuzz::property_violated("a resolved path is not below the files root");
  for (const auto& piece : below) {
    if (piece.empty() || piece == "." || piece == "..") morvane::fuzz::property_violated("a resolved path leaves its root");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  workspace::WorkspaceRunIds run;
  run.conversation_id = id_or_none(input.line());
  run.process_id = id_or_none(input.line());
  const auto path = input.rest();
  (void)workspace::is_workspace_logical_path(path);
  (void)workspace::path_in_current_thread_workspace(path, run.conversation_id);
  const std::filesystem::path root = "/data/files";
  auto resolved = workspace::resolve_workspace_logical_path(root, run, path);
  if (!resolved) return 0;
  check_below_root(root, resolved->absolute_path);
  auto again = workspace::resolve_workspace_logical_path(root, run, resolved->logical_path);
  if (!again || again->storage_path != resolved->storage_path || again->absolute_path != resolved->absolute_path)
    fuzz::property_violated("a resolved logical path does not resolve to the same place");
  return 0;
}
