/*
 * Reads ZIP archives from memory, either whole or from just their last bytes. The end records are
 * located first and give the place of the central directory, which open() parses into records.
 * entry_facts() turns a record into entry information using the directory alone, entry() adds the
 * position of the data from the local header, and read() decompresses that data and checks it.
 * Offsets in the archive count from the start of the file, so `base`, the file position of the
 * first byte held, is subtracted before each access.
 */
#include "documents/detail/archives/zip_reader.hpp"

#include <fmt/format.h>

#include <array>

#include "documents/detail/archives/compression.hpp"
#include "documents/detail/archives/failure.hpp"
#include "utils/utf8.hpp"

namespace morvane::documents::detail {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::uint16_t kMax16 = 0xFFFF;

// Little-endian, so the loop starts at the highest byte: 34 12 is read as 0x12, then 0x1234. The
// caller must have checked that at + width lies within the bytes.
std::uint64_t le(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
std::uint16_t le16(std::string_view b, std::size_t at) { return static_cast<std::uint16_t>(le(b, at, 2)); }
std::uint32_t le32(std::string_view b, std::size_t at) { return static_cast<std::uint32_t>(le(b, at, 4)); }
std::uint64_t le64(std::string_view b, std::size_t at) { return le(b, at, 8); }

// Where the end-of-central-directory record starts, searched from the end.
std::optional<std::size_t> find_end_record(std::string_view bytes) {
  if (bytes.size() < 22) return std::nullopt;
  // The record has 22 fixed bytes and a comment of at most 65535, so it cannot start earlier than
  // this.
  const std::size_t lowest = bytes.size() > 22 + 0xFFFF ? bytes.size() - 22 - 0xFFFF : 0;
  for (std::size_t at = bytes.size() - 22;; --at) {
    // The signature may also occur by chance inside a comment, so the comment length must fit in
    // the bytes that follow. Bytes after the comment are allowed.
    if (le32(bytes, at) == kEndSignature && at + 22 + le16(bytes, at + 20) <= bytes.size()) return at;
    // Tested before the decrement, because `at` is unsigned and would wrap below 0.
    if (at == lowest) return std::nullopt;
  }
}

}  // namespace

// Bytes below 0x80 are kept as they are, and the others are looked up: 0x82 has index 2 and
// becomes é.
std::string cp437_to_utf8(std::string_view bytes) {
  static constexpr std::array<char16_t, 128> kHigh{
      u'Ç', u'ü', u'é', u'â', u'ä', u'à', u'å', u'ç', u'ê', u'ë', u'è', u'ï', u'î', u'ì', u'Ä', u'Å',
      u'É', u'æ', u'Æ', u'ô', u'ö', u'ò', u'û', u'ù', u'ÿ', u'Ö', u'Ü', u'¢', u'£', u'¥', u'₧', u'ƒ',
      u'á', u'í', u'ó', u'ú', u'ñ', u'Ñ', u'ª', u'º', u'¿', u'⌐', u'¬', u'½', u'¼', u'¡', u'«', u'»',
      u'░', u'▒', u'▓', u'│', u'┤', u'╡', u'╢', u'╖', u'╕', u'╣', u'║', u'╗', u'╝', u'╜', u'╛', u'┐',
      u'└', u'┴', u'┬', u'├', u'─', u'┼', u'╞', u'╟', u'╚', u'╔', u'╩', u'╦', u'╠', u'═', u'╬', u'╧',
      u'╨', u'╤', u'╥', u'╙', u'╘', u'╒', u'╓', u'╫', u'╪', u'┘', u'┌', u'█', u'▄', u'▌', u'▐', u'▀',
      u'α', u'ß', u'Γ', u'π', u'Σ', u'σ', u'µ', u'τ', u'Φ', u'Θ', u'Ω', u'δ', u'∞', u'φ', u'ε', u'∩',
      u'≡', u'±', u'≥', u'≤', u'⌠', u'⌡', u'÷', u'≈', u'°', u'∙', u'·', u'√', u'ⁿ', u'²', u'■', u'\u00A0'};
  std::string out;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      append_utf8(out, kHigh[byte - 0x80]);
    }
  }
  return out;
}

namespace {

// Where the central directory lies, from the end records.
struct DirectoryPlace {
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t lowest = 0;  // the first byte a reader needs: the directory or the ZIP64 end record
};

// `bytes` are the file's bytes from `base` to its end (`file_size`);
// `needs_more` tells that a record lies before `base`.
std::expected<DirectoryPlace, std::string> place_directory(std::string_view bytes, std::uint64_t base,
                                                           std::uint64_t file_size, bool& needs_more) {
  // Set on every path that returns a place, and meaningful only then.
  needs_more = false;
  const auto end = find_end_record(bytes);
  if (!end) return failure("end of central directory not found");
  DirectoryPlace place;
  place.count = le16(bytes, *end + 10);
  place.size = le32(bytes, *end + 12);
  place.offset = le32(bytes, *end + 16);
  place.lowest = place.offset;
  // The ZIP64 locator is 20 bytes long and sits directly before the end record. Its offset field
  // leads to the ZIP64 end record, whose 64-bit values replace the short ones.
  if (*end >= 20 && le32(bytes, *end - 20) == kZip64LocatorSignature) {
    const std::uint64_t at = le64(bytes, *end - 20 + 8);
    if (at > file_size || file_size - at < 56) return failure("ZIP64 end of central directory is damaged");
    // The real directory place is still unknown here, so only the position of the ZIP64 record is
    // reported. Once the caller holds the bytes from there on, a second call finds the directory.
    if (at < base) {
      needs_more = true;
      place.lowest = at;
      return place;
    }
    // The record lies within `bytes`: it starts at or after `base`, and 56 bytes were seen to
    // remain before the end of the file.
    if (le32(bytes, at - base) != kZip64EndSignature) return failure("ZIP64 end of central directory is damaged");
    place.count = le64(bytes, at - base + 32);
    place.size = le64(bytes, at - base + 40);
    place.offset = le64(bytes, at - base + 48);
    place.lowest = std::min(at, place.offset);
  }
  // Written as a subtraction because offset + size could wrap with 64-bit values.
  if (place.offset > file_size || place.size > file_size - place.offset) {
    return failure("central directory lies outside the archive");
  }
  // A header takes 46 bytes at least, which bounds a forged count.
  if (place.count > place.size / 46) return failure("central directory is truncated");
  needs_more = place.lowest < base;
  return place;
}

}  // namespace

// Tells a caller holding only the tail of a file where its bytes must begin for open(). A result
// below file_size - tail.size() means reading from there and asking again, since the first answer
// may be the ZIP64 record with the directory still further ahead.
std::expected<std::uint64_t, std::string> ZipReader::directory_start(std::string_view tail, std::uint64_t file_size) {
  bool needs_more = false;
  auto place = place_directory(tail, file_size - tail.size(), file_size, needs_more);
  if (!place) return std::unexpected(std::move(place.error()));
  return place->lowest;
}

std::expected<ZipReader, std::string> ZipReader::open(std::string_view bytes) { return open(bytes, bytes.size()); }

// `bytes` must be the last bytes of a file of `file_size` bytes, otherwise `base` is wrong. The
// directory must lie wholly within them, but the entries' data need not, as entry() checks that
// for each entry.
std::expected<ZipReader, std::string> ZipReader::open(std::string_view bytes, std::uint64_t file_size) {
  const std::uint64_t base = file_size - bytes.size();
  bool needs_more = false;
  auto place = place_directory(bytes, base, file_size, needs_more);
  if (!place) return std::unexpected(std::move(place.error()));
  if (needs_more) return failure("central directory lies outside the archive");
  const std::uint64_t count = place->count;
  const std::uint64_t directory_size = place->size;
  const std::uint64_t directory_offset = place->offset - base;
  ZipReader reader;
  reader.bytes_ = bytes;
  reader.base_ = base;
  // The count was checked against the directory size, so this reservation is bounded by the size
  // of the file.
  reader.directory_.reserve(count);
  std::size_t at = directory_offset;
  const std::size_t limit = directory_offset + directory_size;
  for (std::uint64_t i = 0; i < count; ++i) {
    // `at` never passes `limit`, because the variable parts of each record are checked before it
    // moves on. The subtraction therefore cannot wrap.
    if (limit - at < 46 || le32(bytes, at) != kCentralSignature) return failure("central directory is damaged");
    Record record;
    record.made_by = le16(bytes, at + 4);
    record.flags = le16(bytes, at + 8);
    record.method = le16(bytes, at + 10);
    record.crc = le32(bytes, at + 16);
    record.compressed_size = le32(bytes, at + 20);
    record.size = le32(bytes, at + 24);
    const std::size_t name_length = le16(bytes, at + 28);
    const std::size_t extra_length = le16(bytes, at + 30);
    const std::size_t comment_length = le16(bytes, at + 32);
    const std::uint16_t disk = le16(bytes, at + 34);
    record.external = le32(bytes, at + 38);
    record.local_offset = le32(bytes, at + 42);
    if (limit - at - 46 < name_length + extra_length + comment_length) return failure("central directory is damaged");
    record.raw_name = std::string(bytes.substr(at + 46, name_length));
    // ZIP64 sizes and offset, present only for the fields that overflowed.
    std::string_view extra = bytes.substr(at + 46 + name_length, extra_length);
    // Extra fields are a row of 2-byte id, 2-byte size and data. A field that claims more than is
    // left ends the scan without an error.
    while (extra.size() >= 4) {
      const std::uint16_t id = le16(extra, 0);
      const std::size_t size = le16(extra, 2);
      if (size > extra.size() - 4) break;
      if (id == 0x0001) {
        std::string_view field = extra.substr(4, size);
        const auto take = [&](std::uint64_t& value) {
          if (field.size() < 8) return false;
          value = le64(field, 0);
          field.remove_prefix(8);
          return true;
        };
        // The order is fixed, and a value is taken only for a field holding 0xFFFFFFFF. If just
        // the offset overflowed, the first 8 bytes are the offset; taking them for the size would
        // shift everything after it.
        if ((record.size == kMax32 && !take(record.size)) ||
            (record.compressed_size == kMax32 && !take(record.compressed_size)) ||
            (record.local_offset == kMax32 && !take(record.local_offset))) {
          return failure("ZIP64 extra field is damaged");
        }
      }
      extra.remove_prefix(4 + size);
    }
    // 0xFFFF marks a disk number moved to the ZIP64 field, so it does not point to another disk.
    if (disk != 0 && disk != kMax16) return failure("multi-disk archives are unsupported");
    reader.directory_.push_back(std::move(record));
    at += 46 + name_length + extra_length + comment_length;
  }
  return reader;
}

// Works from the directory record alone, so it also serves entries whose data lies before the
// bytes held. data_offset is not set here, and read() needs the result of entry() instead.
std::expected<ZipEntryInfo, std::string> ZipReader::entry_facts(std::size_t index) const {
  const Record& r = directory_.at(index);
  // Bit 0: encrypted; bit 6: strong encryption; method 99: AES.
  if ((r.flags & 0x0001) != 0 || (r.flags & 0x0040) != 0 || r.method == 99) return failure("entry is encrypted");
  // The methods accepted here must match those that read() can decode.
  switch (r.method) {
    case 0: case 8: case 9: case 12: case 14: case 93: case 95: break;
    default: return std::unexpected(fmt::format("unsupported compression method {}", r.method));
  }
  ZipEntryInfo info;
  // Flag bit 11 declares the name to be UTF-8; without it the name is taken as code page 437.
  info.name = (r.flags & 0x0800) != 0 ? decode_utf8_lossy(r.raw_name) : cp437_to_utf8(r.raw_name);
  info.declared_size = r.size;
  // The high byte of made_by names the system that wrote the attributes. For 3, Unix, the mode is
  // in the upper 16 bits of the external attributes.
  const int system = r.made_by >> 8;
  if (system == 3) {
    info.unix_mode = r.external >> 16;
  } else if (system == 0 || system == 11 || system == 14) {
    // MS-DOS, NTFS, VFAT: only the folder attribute says what it is.
    info.unix_mode = (r.external & 0x10) != 0 ? 0x41ED : 0x81A4;
  }
  info.flags = r.flags;
  info.method = r.method;
  info.crc = r.crc;
  info.compressed_size = r.compressed_size;
  return info;
}

std::expected<ZipEntryInfo, std::string> ZipReader::entry(std::size_t index) const {
  auto info = entry_facts(index);
  if (!info) return info;
  const Record& r = directory_.at(index);
  // The order matters: each test makes the subtraction or the read in the next one valid. An entry
  // starting before `base_` fails here as well.
  if (r.local_offset < base_ || r.local_offset - base_ > bytes_.size() ||
      bytes_.size() - (r.local_offset - base_) < 30 || le32(bytes_, r.local_offset - base_) != kLocalSignature) {
    return failure("local header is damaged");
  }
  const std::uint64_t local = r.local_offset - base_;
  // The name and extra lengths come from the local header, as its extra field may differ in length
  // from the one in the directory. A header at 100 with a 5-byte name and no extra field puts the
  // data at 135.
  const std::uint64_t data = local + 30 + le16(bytes_, local + 26) + le16(bytes_, local + 28);
  if (data > bytes_.size() || bytes_.size() - data < r.compressed_size) return failure("entry data is truncated");
  info->data_offset = data;
  return info;
}

// Expects information filled by entry() of the same reader, which has checked that the compressed
// data lies within the bytes held.
std::expected<std::string, std::string> ZipReader::read(const ZipEntryInfo& entry, std::uint64_t cap) const {
  const std::string_view data = bytes_.substr(entry.data_offset, entry.compressed_size);
  std::expected<std::string, std::string> out;
  switch (entry.method) {
    case 0: out = std::string(data.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(cap, data.size())))); break;
    case 8: out = inflate_raw(data, cap); break;
    case 9: out = inflate64_raw(data, cap); break;
    case 12: out = bunzip2(data, cap); break;
    case 14: out = unlzma_zip(data, cap); break;
    case 93: out = unzstd(data, cap); break;
    case 95: out = unxz(data, cap); break;
    default: return std::unexpected(fmt::format("unsupported compression method {}", entry.method));
  }
  if (!out) return out;
  // Output that reaches the cap may have been cut off, so its CRC says nothing and is not
  // compared. With a limit of 1000 and a cap of 1001, a result of 1000 bytes is checked, while one
  // of 1001 comes back unchecked and tells the caller that the entry is too long.
  if (out->size() < cap && crc32_of(*out) != entry.crc) return failure("CRC-32 mismatch");
  return out;
}

}  // namespace morvane::documents::detail
