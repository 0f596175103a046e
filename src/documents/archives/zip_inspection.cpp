/*
 * Wraps the internal ZIP reader so that callers can look at an archive's entries and expand them
 * one by one without seeing the reader's own types. Errors from the reader are passed on
 * unchanged.
 */
#include "documents/archives/zip_inspection.hpp"

#include "documents/detail/archives/zip_reader.hpp"

namespace morvane::documents {

struct ZipInspection::Reader {
  detail::ZipReader zip;
};

ZipInspection::ZipInspection(std::unique_ptr<Reader> reader) : reader_(std::move(reader)) {}
// Defined here, where Reader is a complete type, as unique_ptr needs to delete it. A moved-from
// object holds no reader and must not be queried.
ZipInspection::~ZipInspection() = default;
ZipInspection::ZipInspection(ZipInspection&&) noexcept = default;
ZipInspection& ZipInspection::operator=(ZipInspection&&) noexcept = default;

std::expected<ZipInspection, std::string> ZipInspection::open(std::string_view bytes) {
  auto zip = detail::ZipReader::open(bytes);
  if (!zip) return std::unexpected(std::move(zip.error()));
  return ZipInspection(std::make_unique<Reader>(Reader{std::move(*zip)}));
}

std::size_t ZipInspection::size() const { return reader_->zip.size(); }

std::expected<ZipEntryFacts, std::string> ZipInspection::entry(std::size_t index) const {
  auto entry = reader_->zip.entry(index);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return ZipEntryFacts{entry->name, entry->declared_size, entry->compressed_size, entry->unix_mode};
}

std::expected<std::string, std::string> ZipInspection::read(std::size_t index, std::uint64_t cap) const {
  // Looked up afresh, so callers need not call entry() first.
  auto entry = reader_->zip.entry(index);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return reader_->zip.read(*entry, cap);
}

}  // namespace morvane::documents
