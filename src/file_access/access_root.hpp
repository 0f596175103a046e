#pragma once

#include <string>
#include <string_view>

#include "file_access/file_access_tier.hpp"

namespace morvane::file_access {

// One root the access decision can use.
struct EffectiveAccessRoot {
  std::string key;         // normalize_path_key of the root path
  std::string path;        // as stored or shown to the user
  std::string kind;        // "file" or "folder"
  std::string source;      // "built_in", "permanent", "enterprise", "node" or "temporary"
  bool recursive = false;  // a folder covers all descendants, or only the files directly inside
  bool usable = false;     // exists with its kind and can be pinned now (enterprise: also trusted)
  FileAccessTier tier = FileAccessTier::Read;
  // A folder key at and below which this root grants read at most; empty
  // for none. The files root keeps the enterprise folder out of agents'
  // reach: the sync stages and installs there what it later runs.
  std::string read_only_key;
  // A non-recursive folder root made for creating one new path: that path's
  // key. The folders down to it are covered too; empty for none.
  std::string created_key;

  friend bool operator==(const EffectiveAccessRoot&, const EffectiveAccessRoot&) = default;
};

// The comparison key of a local path: its exact text. Case is never folded
// here, since "/data/Reports" and "/data/reports" are different folders and
// a folded key would stretch a grant to the one the user never chose.
std::string normalize_path_key(std::string_view path);

// Whether the path key equals the root key or lies below it, by whole
// components only ("/data" never has "/database" below it).
bool is_path_under(std::string_view path_key, std::string_view root_key);

// Whether the root covers the path: its own path always; a folder root also
// everything below it when recursive, else only the files directly inside
// (and the chain down to its created path, when it has one).
bool root_covers_path(const EffectiveAccessRoot& root, std::string_view path, bool path_is_folder);

// The tier the root grants at the path: its tier, or read below its
// read-only key.
FileAccessTier root_tier_at(const EffectiveAccessRoot& root, std::string_view path);

}  // namespace morvane::file_access
