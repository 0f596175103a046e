#pragma once

// The compressed streams that archives carry. Every decoder stops once it
// has produced `cap` bytes, so a caller that passes its limit + 1 learns that
// the data is longer than allowed without expanding it to its end. Errors
// are the decoder's own texts.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace morvane::documents::detail {

std::uint32_t crc32_of(std::string_view bytes);
// The CRC-32 of earlier bytes continued over `bytes`.
std::uint32_t crc32_update(std::uint32_t crc, std::string_view bytes);

// Raw deflate (no header), as ZIP entries and gzip members carry it.
std::expected<std::string, std::string> inflate_raw(std::string_view in, std::uint64_t cap);
std::string deflate_raw(std::string_view in, int level);

// Deflate64: deflate with a 64 KiB window, a 16-bit extra length for code
// 285 and distance codes 30 and 31. No system library reads it.
std::expected<std::string, std::string> inflate64_raw(std::string_view in, std::uint64_t cap);

// A gzip stream of one or more members, decompressed member after member.
std::expected<std::string, std::string> gunzip(std::string_view in, std::uint64_t cap);
// One gzip member at level 6 with the fixed header 1F 8B 08 00 00000000 00 FF.
std::string gzip_member(std::string_view in);

// The memory an LZMA, XZ or zstd decoder may take for its dictionary or
// window; data that needs more is refused before it is decoded.
inline constexpr std::uint64_t kDecoderMemoryLimit = 128ull << 20;
inline constexpr const char* kDecoderMemoryExceeded = "data needs more than the decoder memory limit of 128 MiB";

std::expected<std::string, std::string> bunzip2(std::string_view in, std::uint64_t cap);
// The LZMA data of a ZIP entry: a 4-byte version and size header, the
// 5 property bytes, then raw LZMA1.
std::expected<std::string, std::string> unlzma_zip(std::string_view in, std::uint64_t cap);
std::expected<std::string, std::string> unxz(std::string_view in, std::uint64_t cap);
std::expected<std::string, std::string> unzstd(std::string_view in, std::uint64_t cap);

}  // namespace morvane::documents::detail
