#pragma once

// One ZIP per compression method, each holding "data.bin" with the given
// bytes: stored, deflate, bzip2 and LZMA from Python's zipfile, Deflate64
// from 7-Zip, zstd and xz from a writer of our own (no archiver on the
// system writes them into ZIP).

#include <gtest/gtest.h>

#include <lzma.h>
#include <zstd.h>

#include <filesystem>
#include <map>
#include <string>

#include "documents/archives/archive_fixtures.hpp"

namespace morvane::documents::testing {

// Text that compresses, with enough variety to need real Huffman tables.
inline std::string sample_bytes(std::size_t size) {
  std::string out;
  std::uint32_t state = 12345;
  while (out.size() < size) {
    state = state * 1103515245 + 12345;
    out += "line " + std::to_string(state % 997) + (state % 7 == 0 ? " lorem ipsum\n" : " dolor\n");
  }
  out.resize(size);
  return out;
}

inline std::map<std::string, std::filesystem::path> method_zips(const std::filesystem::path& folder,
                                                                const std::string& content) {
  std::map<std::string, std::filesystem::path> zips;
  const auto source = folder / "data.bin";
  write_file(source, content);
  const std::string script =
      "import sys, zipfile\n"
      "folder, source = sys.argv[1], sys.argv[2]\n"
      "for name, method in [('stored', zipfile.ZIP_STORED), ('deflate', zipfile.ZIP_DEFLATED),\n"
      "                     ('bzip2', zipfile.ZIP_BZIP2), ('lzma', zipfile.ZIP_LZMA)]:\n"
      "    with zipfile.ZipFile(f'{folder}/{name}.zip', 'w', compression=method) as z:\n"
      "        z.write(source, 'data.bin')\n";
  write_file(folder / "make.py", script);
  EXPECT_EQ(run("python3 '" + (folder / "make.py").string() + "' '" + folder.string() + "' '" + source.string() + "'"),
            0);
  for (const char* name : {"stored", "deflate", "bzip2", "lzma"}) zips[name] = folder / (std::string(name) + ".zip");
  zips["deflate64"] = folder / "deflate64.zip";
  EXPECT_EQ(run("cd '" + folder.string() + "' && 7z a -bd -tzip -mm=Deflate64 deflate64.zip data.bin >/dev/null"), 0);

  std::string zstd(ZSTD_compressBound(content.size()), '\0');
  zstd.resize(ZSTD_compress(zstd.data(), zstd.size(), content.data(), content.size(), 3));
  std::string xz(lzma_stream_buffer_bound(content.size()), '\0');
  std::size_t xz_size = 0;
  lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(content.data()),
                          content.size(), reinterpret_cast<std::uint8_t*>(xz.data()), &xz_size, xz.size());
  xz.resize(xz_size);
  const std::uint32_t crc = detail::crc32_of(content);
  zips["zstd"] = folder / "zstd.zip";
  write_file(zips["zstd"], zip_of({{"data.bin", zstd, 93, crc, content.size()}}));
  zips["xz"] = folder / "xz.zip";
  write_file(zips["xz"], zip_of({{"data.bin", xz, 95, crc, content.size()}}));
  return zips;
}

}  // namespace morvane::documents::testing
