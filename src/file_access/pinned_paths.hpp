#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_access/file_access_tier.hpp"

namespace morvane::file_access {

inline constexpr const char* kTraversalRequired = "An absolute path without traversal is required.";
inline constexpr const char* kPathUnavailable = "Path '{}' is unavailable: {}";
inline constexpr const char* kCannotPin = "Cannot pin '{}': {}";
inline constexpr const char* kReparseOrHardlink = "Reparse points and hardlink aliases are unavailable: '{}'";
inline constexpr const char* kPathAlias = "Path aliases are unavailable: '{}'";

// The form every local path takes before it is judged or touched: a valid
// policy path (its refusal text unchanged), absolute, without "." or "..".
std::expected<std::string, std::string> normalize_policy_path(std::string_view path);

// Orders normalized paths component by component, so that an ancestor comes
// before each of its descendants ("/a/b" before "/a-b" and "/a/b/c").
struct PathComponentLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// One pin: an O_PATH descriptor opened without following any link, with the
// identity of what it holds.
class PathPin {
 public:
  PathPin() = default;
  PathPin(int fd, FileAccessTier tier, unsigned long device, unsigned long inode) noexcept
      : fd_(fd), tier_(tier), device_(device), inode_(inode) {}
  PathPin(PathPin&& other) noexcept { *this = std::move(other); }
  PathPin& operator=(PathPin&& other) noexcept;
  PathPin(const PathPin&) = delete;
  PathPin& operator=(const PathPin&) = delete;
  ~PathPin();

  int fd() const { return fd_; }
  FileAccessTier tier() const { return tier_; }
  unsigned long device() const { return device_; }
  unsigned long inode() const { return inode_; }

 private:
  int fd_ = -1;
  FileAccessTier tier_ = FileAccessTier::Read;
  unsigned long device_ = 0;
  unsigned long inode_ = 0;
};

// The pins of one file operation, keyed by normalized path; dropping it
// closes every descriptor it holds. Used by one thread at a time.
class PinnedPaths {
 public:
  using Map = std::map<std::string, PathPin, PathComponentLess>;

  bool contains(const std::string& path) const { return pins_.contains(path); }
  const PathPin* find(const std::string& path) const;
  std::size_t size() const { return pins_.size(); }
  // The pinned paths in key order.
  std::vector<std::string> paths() const;
  // Replaces (and closes) a pin already held under the path.
  void insert(std::string path, PathPin pin);
  // Hands the pin over to the caller; none when the path has no pin.
  std::optional<PathPin> take(const std::string& path);
  // Closes and forgets the pins of every path strictly below `path`.
  void erase_below(const std::string& path);

 private:
  Map pins_;
};

// Whether anything (a link included) stands at the path.
bool path_exists_no_follow(const std::string& path);

// Whether the path is pinned and its pin holds a regular file.
bool is_pinned_regular_file(const PinnedPaths& pins, const std::string& path);

// The parent of a normalized path ("/" for "/x"; "/" has none and gives "/").
std::string parent_path_of(const std::string& path);
// The last component of a normalized path.
std::string leaf_name_of(const std::string& path);

// Opens one path itself without following a link, relative to its parent's
// pin where one is given, and proves it is no link, no second hard link of a
// file and no alias of another path.
std::expected<PathPin, std::string> pin_path_handle(const std::string& path, FileAccessTier tier,
                                                    const PathPin* parent);

struct PinRequest {
  std::string path;
  FileAccessTier tier = FileAccessTier::Read;
};

// Pins every requested path and all its existing ancestors, from "/" down,
// each opened relative to its pinned parent. Paths that do not exist are
// skipped; a symlink, a second hard link of a file or a path whose real name
// differs from the given one is refused. On failure nothing stays pinned.
std::expected<PinnedPaths, std::string> pin_existing_path(const std::vector<PinRequest>& requests);

}  // namespace morvane::file_access
