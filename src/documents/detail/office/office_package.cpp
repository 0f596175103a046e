/*
 * Gives access by name to the entries of a zipped office package. open() resolves the entries once
 * and fills names_ and entries_ side by side, so an index found in one is valid in the other.
 */
#include "documents/detail/office/office_package.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "documents/office/office_texts.hpp"

namespace morvane::documents::detail {

namespace {

// Works on its own copy: "xl\workbook.xml" becomes "xl/workbook.xml".
std::string slashed(std::string name) {
  std::ranges::replace(name, '\\', '/');
  return name;
}

}  // namespace

std::expected<OfficePackage, std::string> OfficePackage::open(std::string_view bytes) {
  auto zip = ZipReader::open(bytes);
  if (!zip) return std::unexpected(std::move(zip.error()));
  OfficePackage package(std::move(*zip));
  for (std::size_t i = 0; i < package.zip_.size(); ++i) {
    auto entry = package.zip_.entry(i);
    // Skipped in both lists, so read() later reports such an entry as missing.
    if (!entry) continue;
    package.names_.push_back(slashed(entry->name));
    package.entries_.push_back(std::move(*entry));
  }
  return package;
}

bool OfficePackage::contains(std::string_view name) const { return std::ranges::find(names_, name) != names_.end(); }

std::expected<std::string, std::string> OfficePackage::read(std::string_view name) const {
  // With duplicate names the first in directory order wins.
  const auto found = std::ranges::find(names_, name);
  if (found == names_.end()) return std::unexpected(fmt::format("entry '{}' is missing", name));
  const ZipEntryInfo& entry = entries_[static_cast<std::size_t>(found - names_.begin())];
  // The detection checked the declared sizes; an entry that expands past
  // its own is refused rather than trusted.
  const std::uint64_t declared = std::min(entry.declared_size, kMaxPackageEntryBytes);
  // The extra byte shows an overrun: with 100 declared, 101 bytes back means refusal.
  auto data = zip_.read(entry, declared + 1);
  if (!data) return std::unexpected(std::move(data.error()));
  if (data->size() > declared) return std::unexpected(std::string(kExpandedLimits));
  return data;
}

}  // namespace morvane::documents::detail
