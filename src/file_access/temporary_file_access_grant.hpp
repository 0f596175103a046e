#pragma once

#include <optional>
#include <string>

#include "file_access/file_access_tier.hpp"
#include "utils/json/record.hpp"

namespace morvane::file_access {

// Access the user approved for one run only; kept with the run's state.
struct TemporaryFileAccessGrant {
  std::string path;
  std::string kind;  // "file" or "folder"; any other kind grants nothing
  // Grants recorded before tiers existed have none and grant nothing.
  std::optional<FileAccessTier> tier;
  // For a folder approved so that a new path can be created in it: that
  // path. The grant then covers the folder's direct files and the chain of
  // folders down to that path, nothing else below it.
  std::optional<std::string> created_path;

  friend bool operator==(const TemporaryFileAccessGrant&, const TemporaryFileAccessGrant&) = default;
};

// Stored with the run's state; the positional form may leave out the tier.
inline auto json_record(json::Of<TemporaryFileAccessGrant>) {
  using R = TemporaryFileAccessGrant;
  return json::record<R>("TemporaryFileAccessGrant", json::field(&R::path, "path"), json::field(&R::kind, "kind"),
                         json::field(&R::tier, "tier").or_default(),
                         json::field(&R::created_path, "createdPath").or_default().skip_if_absent());
}

}  // namespace morvane::file_access
