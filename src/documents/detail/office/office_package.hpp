#pragma once

// An OOXML or OpenDocument package held in memory. Entries expand only to
// the size their directory declares: one byte more is a bomb.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "documents/detail/archives/zip_reader.hpp"

namespace morvane::documents::detail {

class OfficePackage {
 public:
  static std::expected<OfficePackage, std::string> open(std::string_view bytes);

  // Entry names in directory order, backslashes made forward slashes; an
  // entry that cannot be opened is left out.
  const std::vector<std::string>& names() const { return names_; }
  bool contains(std::string_view name) const;
  // The expanded entry; a missing entry is "entry '{}' is missing".
  std::expected<std::string, std::string> read(std::string_view name) const;

 private:
  explicit OfficePackage(ZipReader zip) : zip_(std::move(zip)) {}
  ZipReader zip_;
  std::vector<std::string> names_;
  std::vector<ZipEntryInfo> entries_;
};

}  // namespace morvane::documents::detail
