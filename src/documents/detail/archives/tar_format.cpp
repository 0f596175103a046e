/*
 * Reads tar entries one at a time from memory and writes GNU tar headers, data padding and the end
 * marker. For reading, open() takes the bytes and each next() call moves on by whole blocks,
 * folding extended headers into the entry that follows them. Entry data is a view into the bytes
 * given to open(), so those must outlive the entries. For writing, the functions append to a
 * string or return the header and padding size separately, so a caller can send the data itself.
 * Both sides share the 512-byte block and its rounding.
 */
#include "documents/detail/archives/tar_format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "documents/detail/archives/failure.hpp"

namespace morvane::documents::detail {
namespace {

constexpr std::size_t kBlock = 512;

// Rounds up to whole blocks: 0 stays 0, 512 stays 512 and 513 becomes 1024.
std::size_t padded(std::uint64_t size) { return static_cast<std::size_t>((size + kBlock - 1) / kBlock * kBlock); }

// A name ends at its first NUL; anything but NULs after it is kept, NUL
// included, so that the entry is refused by its whole name instead of being
// read as the shorter name before the NUL.
std::string_view name_text(std::string_view field) {
  // A field filled to its last byte has no NUL, and then the whole field is the name.
  std::string_view name = field.substr(0, std::min(field.find('\0'), field.size()));
  // "abc" followed only by NULs gives "abc", while "abc", NUL, "def" and more NULs keeps its inner
  // NUL and loses just the trailing ones.
  if (field.find_first_not_of('\0', name.size()) == std::string_view::npos) return name;
  return field.substr(0, field.find_last_not_of('\0') + 1);
}

// Octal with surrounding blanks and NULs, or base-256 when the first byte has its high bit.
std::optional<std::uint64_t> number(std::string_view header, std::size_t at, std::size_t width) {
  std::string_view field = header.substr(at, width);
  const auto first = static_cast<unsigned char>(field[0]);
  if ((first & 0x80) != 0) {
    if ((first & 0x40) != 0) return std::nullopt;  // negative
    // The two top bits are marker and sign, and the rest is a big-endian number: a field of 80,
    // zeros, 01 00 is 256.
    std::uint64_t value = first & 0x3F;
    for (std::size_t i = 1; i < field.size(); ++i) {
      // The next shift would push set bits out at the top, so the number is refused instead of
      // wrapping.
      if (value >> 56) return std::nullopt;
      value = (value << 8) | static_cast<unsigned char>(field[i]);
    }
    return value;
  }
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  std::uint64_t value = 0;
  bool digits = false;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    // Below 2^60 another octal digit still fits, so the largest result is 2^63 - 1.
    if (value >> 60) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
    digits = true;
  }
  for (; i < field.size(); ++i)
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  // A field of blanks and NULs alone counts as 0 and not as an error.
  if (!digits) return 0;
  return value;
}

// Adds up the header bytes with the checksum field itself taken as blanks, the way the writer
// summed them. Bytes may have been added as signed or unsigned, which differs by 256 for each byte
// from 0x80 up, so either sum is accepted.
bool checksum_matches(std::string_view header) {
  const auto stored = number(header, 148, 8);
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const char c = (i >= 148 && i < 156) ? ' ' : header[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

struct PaxValues {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
};

// Each record is "length key=value" and a newline, where the length counts the whole record with
// its own digits: "14 path=a.txt" plus newline is 14 bytes. Keys other than path and size are
// passed over, and a later record replaces an earlier one with the same key.
std::expected<PaxValues, std::string> parse_pax(std::string_view records) {
  PaxValues values;
  while (!records.empty()) {
    const std::size_t space = records.find(' ');
    if (space == std::string_view::npos || space == 0) return failure("PAX record is damaged");
    std::size_t length = 0;
    for (char c : records.substr(0, space)) {
      // Giving up once the length exceeds the remaining bytes also keeps a long row of digits from
      // overflowing.
      if (c < '0' || c > '9' || length > records.size()) return failure("PAX record is damaged");
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    // The first test leaves room for the newline after the blank, so the subtraction below cannot
    // wrap.
    if (length <= space + 1 || length > records.size() || records[length - 1] != '\n') {
      return failure("PAX record is damaged");
    }
    const std::string_view record = records.substr(space + 1, length - space - 2);
    const std::size_t equals = record.find('=');
    if (equals == std::string_view::npos) return failure("PAX record is damaged");
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1);
    if (key == "path") {
      values.path = std::string(value);
    } else if (key == "size") {
      std::uint64_t size = 0;
      if (value.empty()) return failure("PAX size is invalid");
      for (char c : value) {
        // Checked before the multiplication, so that size * 10 + 9 still fits in 64 bits.
        if (c < '0' || c > '9' || size > (UINT64_MAX - 9) / 10) return failure("PAX size is invalid");
        size = size * 10 + static_cast<std::uint64_t>(c - '0');
      }
      values.size = size;
    }
    records.remove_prefix(length);
  }
  return values;
}

// Pads with leading zeros: 0644 in a field of 8 becomes "0000644" and a NUL.
void write_octal(char* field, std::size_t width, std::uint64_t value) {
  // width - 1 digits and a terminating NUL.
  const std::string digits = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

void append_block(std::string& out, const std::array<char, kBlock>& header) {
  out.append(header.data(), header.size());
}

void append_padded(std::string& out, std::string_view data) {
  out.append(data);
  out.append(padded(data.size()) - data.size(), '\0');
}

// Fills the name, mode, zero owner and group, size and zero time at their fixed places. A name of
// exactly 100 bytes fills its field without a NUL, which name_text() reads back whole.
std::array<char, kBlock> gnu_header(std::string_view name, char type, std::uint32_t mode, std::uint64_t size) {
  std::array<char, kBlock> h{};
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  write_octal(h.data() + 100, 8, mode);
  write_octal(h.data() + 108, 8, 0);
  write_octal(h.data() + 116, 8, 0);
  write_octal(h.data() + 124, 12, size);
  write_octal(h.data() + 136, 12, 0);
  h[156] = type;
  std::memcpy(h.data() + 257, "ustar  ", 8);  // the GNU magic and version
  // The checksum must come last, computed over the finished header with its own field set to
  // blanks. The largest sum, 512 * 255, is 377000 in octal and so fits the six digits.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  const std::string check = fmt::format("{:06o}", sum);
  std::memcpy(h.data() + 148, check.data(), 6);
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

}  // namespace

std::expected<TarReader, std::string> TarReader::open(std::string_view bytes) {
  if (bytes.size() < kBlock) return failure("archive is shorter than one header block");
  TarReader reader;
  reader.bytes_ = bytes;
  return reader;
}

std::expected<std::optional<TarEntry>, std::string> TarReader::next() {
  // Both are local to the call, so extended headers affect only the entry returned by it.
  std::optional<std::string> long_name;
  PaxValues pax;
  for (;;) {
    // at_ is never moved past the end, so this cannot wrap. Fewer than 512 remaining bytes end the
    // archive quietly, unless an extended header still waits for its entry.
    if (bytes_.size() - at_ < kBlock) {
      if (long_name || pax.path || pax.size) return failure("archive ends after an extended header");
      return std::nullopt;
    }
    const std::string_view header = bytes_.substr(at_, kBlock);
    // at_ stays in front of the zero block, so further calls find the end again.
    if (std::ranges::all_of(header, [](char c) { return c == '\0'; })) return std::nullopt;
    if (!checksum_matches(header)) return failure("header checksum mismatch");
    const auto size = number(header, 124, 12);
    if (!size) return failure("header size is invalid");
    char type = header[156] == '\0' ? '0' : header[156];
    at_ += kBlock;
    const std::size_t available = bytes_.size() - at_;
    const std::string_view data = bytes_.substr(at_, static_cast<std::size_t>(std::min<std::uint64_t>(*size, available)));
    const bool whole = *size <= available;
    // The size is cut to the available bytes before rounding, so a huge declared size can neither
    // wrap nor move at_ past the end.
    const auto skip = [&] { at_ += std::min<std::size_t>(padded(std::min<std::uint64_t>(*size, available)), available); };
    // 'K' carries a long link target, which is stepped over without being kept. Types not listed
    // here, a global PAX header 'g' among them, are returned as entries.
    if (type == 'L' || type == 'K' || type == 'x') {
      if (!whole) return failure("extended header is truncated");
      if (type == 'L') {
        long_name = std::string(name_text(data));
      } else if (type == 'x') {
        auto values = parse_pax(data);
        if (!values) return std::unexpected(std::move(values.error()));
        if (values->path) pax.path = std::move(values->path);
        if (values->size) pax.size = values->size;
      }
      skip();
      continue;
    }
    TarEntry entry;
    entry.type = type;
    // A PAX path wins over a GNU long name, which wins over the name in the header.
    if (pax.path) {
      entry.path = *pax.path;
    } else if (long_name) {
      entry.path = *long_name;
    } else {
      const std::string_view name = name_text(header.substr(0, 100));
      // Only POSIX ustar keeps a name prefix; old GNU headers keep times there.
      const std::string_view prefix = header.substr(257, 6) == std::string_view("ustar\0", 6)
                                          ? name_text(header.substr(345, 155))
                                          : std::string_view();
      entry.path = prefix.empty() ? std::string(name) : fmt::format("{}/{}", prefix, name);
    }
    // A PAX size replaces the one in the header, and the step to the next header must use it too.
    // `size` keeps the declared value, so a caller can spot cut data by comparing it with
    // data.size().
    entry.size = pax.size.value_or(*size);
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, available));
    entry.data = bytes_.substr(at_, length);
    at_ += std::min<std::size_t>(padded(length), available);
    return entry;
  }
}

std::string tar_entry_header(std::string_view path, bool is_folder, std::uint64_t size) {
  std::string out;
  if (path.size() > 100) {
    // The long name travels as the data of an 'L' entry with its NUL counted. A path of 150 bytes
    // gives size 151 and one data block, so header, name and the real header take 1536 bytes. The
    // real header repeats the first 100 bytes.
    const std::string name = std::string(path) + '\0';
    append_block(out, gnu_header("././@LongLink", 'L', 0, name.size()));
    append_padded(out, name);
  }
  append_block(out, gnu_header(path, is_folder ? '5' : '0', is_folder ? 0755 : 0644, size));
  return out;
}

// For 700 bytes this is 1024 - 700 = 324, and for whole blocks it is 0.
std::size_t tar_padding(std::uint64_t size) { return padded(size) - static_cast<std::size_t>(size); }

void append_tar_entry(std::string& out, std::string_view path, bool is_folder, std::string_view data) {
  out += tar_entry_header(path, is_folder, data.size());
  append_padded(out, data);
}

void append_tar_end(std::string& out) { out.append(2 * kBlock, '\0'); }

}  // namespace morvane::documents::detail
