/*
 * Writes a ZIP archive front to back: each local header goes straight to the sink while its facts
 * stay in central_, and finish() turns that list into the central directory. A file's header goes
 * out before its CRC and sizes are known, so end_file() patches them in once the data is deflated.
 * The order is therefore begin_file, file_data as often as needed, then end_file, before another
 * entry or finish().
 */
#include "documents/detail/archives/zip_writer.hpp"

#include <ctime>

#include "documents/detail/archives/compression.hpp"

namespace morvane::documents::detail {
namespace {

// The high byte 3 means Unix, which tells readers to look for a Unix mode in the upper half of the
// external attributes.
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 30;
constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint16_t kUtf8Names = 0x0800;
constexpr std::size_t kCrcField = 14;  // offset of the CRC-32 in a local header

// Low byte first, as ZIP wants: 0x04034b50 comes out as 50 4B 03 04.
void put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// MS-DOS date and time of a UTC moment (two-second steps, from 1980).
std::pair<std::uint16_t, std::uint16_t> dos_time(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // The year field counts from 1980 and cannot go below it, so earlier moments become 1 January
  // 1980, midnight.
  if (utc.tm_year < 80) return {0, (1 << 5) | 1};
  const auto time = static_cast<std::uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2));
  // tm_mon counts from 0 but DOS months from 1. 15 March 2024 gives (44 << 9) | (3 << 5) | 15 =
  // 22639.
  const auto date = static_cast<std::uint16_t>(((utc.tm_year - 80) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday);
  return {time, date};
}

}  // namespace

ZipWriter::ZipWriter() : memory_(std::make_unique<StringSink>()), out_(*memory_) {}
ZipWriter::ZipWriter(ArchiveSink& out) : out_(out) {}
ZipWriter::~ZipWriter() = default;

void ZipWriter::add_folder(std::string_view name, std::chrono::system_clock::time_point modified) {
  // Method 0 with no data: the zero sizes and empty CRC from begin() are already final, so nothing
  // is patched later.
  begin(name, 0, 040755, modified);
}

void ZipWriter::add_file(std::string_view name, std::string_view data, std::chrono::system_clock::time_point modified) {
  begin_file(name, modified);
  file_data(data);
  end_file();
}

void ZipWriter::begin_file(std::string_view name, std::chrono::system_clock::time_point modified) {
  begin(name, 8, 0100644, modified);
  data_start_ = out_.offset();
  deflate_ = std::make_unique<DeflateStream>(out_, 6);
}

void ZipWriter::file_data(std::string_view data) {
  Central& entry = central_.back();
  // The CRC and size cover the bytes before compression; begin() seeded the CRC with that of empty
  // data.
  entry.crc = crc32_update(entry.crc, data);
  entry.size += static_cast<std::uint32_t>(data.size());
  deflate_->write(data);
}

void ZipWriter::end_file() {
  Central& entry = central_.back();
  // Must come before the patch: finish() ends the deflate stream and gives the compressed size.
  entry.compressed = static_cast<std::uint32_t>(deflate_->finish());
  deflate_.reset();
  std::string sizes;
  put32(sizes, entry.crc);
  put32(sizes, entry.compressed);
  put32(sizes, entry.size);
  // CRC, compressed size and size lie side by side at offsets 14, 18 and 22, so one 12-byte patch
  // fills all three.
  out_.patch(entry.offset + kCrcField, sizes);
}

void ZipWriter::put_shared_fields(std::string& out, const Central& entry) {
  put16(out, kVersionNeeded);
  put16(out, kUtf8Names);
  put16(out, entry.method);
  put16(out, entry.time);
  put16(out, entry.date);
  put32(out, entry.crc);
  put32(out, entry.compressed);
  put32(out, entry.size);
  put16(out, static_cast<std::uint32_t>(entry.name.size()));
}

void ZipWriter::begin(std::string_view name, std::uint16_t method, std::uint32_t mode,
                      std::chrono::system_clock::time_point modified) {
  const auto [time, date] = dos_time(modified);
  // A folder also gets the MS-DOS folder attribute (0x10), for readers that look only there.
  Central entry{std::string(name), method, time, date, crc32_of({}), 0, 0,
                (mode << 16) | ((mode & 040000) != 0 ? 0x10u : 0u), static_cast<std::uint32_t>(out_.offset())};
  std::string header;
  put32(header, 0x04034b50);
  put_shared_fields(header, entry);
  put16(header, 0);
  header += entry.name;
  out_.write(header);
  // From here central_.back() is the open entry, which file_data() and end_file() rely on.
  central_.push_back(std::move(entry));
}

std::string ZipWriter::finish() {
  const auto directory_offset = static_cast<std::uint32_t>(out_.offset());
  std::string directory;
  for (const Central& e : central_) {
    put32(directory, 0x02014b50);
    put16(directory, kMadeByUnix);
    put_shared_fields(directory, e);
    put16(directory, 0);  // extra
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, e.external);
    put32(directory, e.offset);
    directory += e.name;
  }
  // Taken before the end record joins the same string, as the size must cover the directory alone.
  const auto directory_size = static_cast<std::uint32_t>(directory.size());
  put32(directory, 0x06054b50);
  put16(directory, 0);
  put16(directory, 0);
  put16(directory, static_cast<std::uint32_t>(central_.size()));
  put16(directory, static_cast<std::uint32_t>(central_.size()));
  put32(directory, directory_size);
  put32(directory, directory_offset);
  put16(directory, 0);
  out_.write(directory);
  return memory_ ? memory_->take() : std::string();
}

}  // namespace morvane::documents::detail
