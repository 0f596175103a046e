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

  friend bool operator==(const TemporaryFileAccessGrant&, const TemporaryFileAccessGrant&) = default;
};

// Stored with the run's state; the positional form may leave out the tier.
inline auto json_record(json::Of<TemporaryFileAccessGrant>) {
  using R = TemporaryFileAccessGrant;
  return json::record<R>("TemporaryFileAccessGrant", json::field(&R::path, "path"), json::field(&R::kind, "kind"),
                         json::field(&R::tier, "tier").or_default());
}

}  // namespace morvane::file_access
