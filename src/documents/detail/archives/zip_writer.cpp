#include "documents/detail/archives/zip_writer.hpp"

#include <ctime>

#include "documents/detail/archives/compression.hpp"

namespace morvane::documents::detail {
namespace {

constexpr std::uint16_t kMadeByUnix = (3 << 8) | 30;
constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint16_t kUtf8Names = 0x0800;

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
  if (utc.tm_year < 80) return {0, (1 << 5) | 1};
  const auto time = static_cast<std::uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2));
  const auto date = static_cast<std::uint16_t>(((utc.tm_year - 80) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday);
  return {time, date};
}

}  // namespace

void ZipWriter::add_folder(std::string_view name, std::chrono::system_clock::time_point modified) {
  add(name, {}, 0, 0, 0, 040755, modified);
}

void ZipWriter::add_file(std::string_view name, std::string_view data, std::chrono::system_clock::time_point modified) {
  add(name, deflate_raw(data, 6), 8, crc32_of(data), static_cast<std::uint32_t>(data.size()), 0100644, modified);
}

void ZipWriter::put_shared_fields(const Central& entry) {
  put16(out_, kVersionNeeded);
  put16(out_, kUtf8Names);
  put16(out_, entry.method);
  put16(out_, entry.time);
  put16(out_, entry.date);
  put32(out_, entry.crc);
  put32(out_, entry.compressed);
  put32(out_, entry.size);
  put16(out_, static_cast<std::uint32_t>(entry.name.size()));
}

void ZipWriter::add(std::string_view name, std::string_view stored, std::uint16_t method, std::uint32_t crc,
                    std::uint32_t size, std::uint32_t mode, std::chrono::system_clock::time_point modified) {
  const auto [time, date] = dos_time(modified);
  // A folder also gets the MS-DOS folder attribute (0x10), for readers that look only there.
  Central entry{std::string(name), method, time, date, crc, static_cast<std::uint32_t>(stored.size()), size,
                (mode << 16) | ((mode & 040000) != 0 ? 0x10u : 0u), static_cast<std::uint32_t>(out_.size())};
  put32(out_, 0x04034b50);
  put_shared_fields(entry);
  put16(out_, 0);
  out_ += entry.name;
  out_ += stored;
  central_.push_back(std::move(entry));
}

std::string ZipWriter::finish() {
  const auto directory_offset = static_cast<std::uint32_t>(out_.size());
  for (const Central& e : central_) {
    put32(out_, 0x02014b50);
    put16(out_, kMadeByUnix);
    put_shared_fields(e);
    put16(out_, 0);  // extra
    put16(out_, 0);  // comment
    put16(out_, 0);  // disk
    put16(out_, 0);  // internal attributes
    put32(out_, e.external);
    put32(out_, e.offset);
    out_ += e.name;
  }
  const auto directory_size = static_cast<std::uint32_t>(out_.size() - directory_offset);
  put32(out_, 0x06054b50);
  put16(out_, 0);
  put16(out_, 0);
  put16(out_, static_cast<std::uint32_t>(central_.size()));
  put16(out_, static_cast<std::uint32_t>(central_.size()));
  put32(out_, directory_size);
  put32(out_, directory_offset);
  put16(out_, 0);
  return std::move(out_);
}

}  // namespace morvane::documents::detail
