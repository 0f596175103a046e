#pragma once

// A ZIP archive held in memory, entry by entry as its central directory lists
// them, for callers that apply rules of their own (declared sizes, modes)
// before expanding anything.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::documents {

struct ZipEntryFacts {
  std::string name;  // as stored, decoded
  std::uint64_t declared_size = 0;
  std::uint64_t compressed_size = 0;
  std::optional<std::uint32_t> unix_mode;  // a folder or file type for entries made elsewhere
};

class ZipInspection {
 public:
  // The reader's text when the bytes are no ZIP archive.
  static std::expected<ZipInspection, std::string> open(std::string_view bytes);
  ~ZipInspection();
  ZipInspection(ZipInspection&&) noexcept;
  ZipInspection& operator=(ZipInspection&&) noexcept;

  std::size_t size() const;
  // The reader's text for an entry it cannot open (encrypted, damaged).
  std::expected<ZipEntryFacts, std::string> entry(std::size_t index) const;
  // At most `cap` expanded bytes of the entry, its CRC-32 checked when the data ends first.
  std::expected<std::string, std::string> read(std::size_t index, std::uint64_t cap) const;

 private:
  struct Reader;
  explicit ZipInspection(std::unique_ptr<Reader> reader);
  std::unique_ptr<Reader> reader_;
};

}  // namespace morvane::documents
