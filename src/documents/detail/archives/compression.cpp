#include "documents/detail/archives/compression.hpp"

#include "documents/detail/archives/archive_sink.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

namespace morvane::documents::detail {
namespace {

constexpr std::size_t kChunk = 1 << 16;

// How much more output a decoder may write before reaching the cap.
std::size_t room(const std::string& out, std::uint64_t cap) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, cap - out.size()));
}

std::string zlib_text(int code, const z_stream& stream) {
  return stream.msg ? std::string(stream.msg) : fmt::format("zlib error {}", code);
}

// Inflates with the given window bits; a gzip stream may hold several members.
// `expected` is the size the stream announces (0: unknown): room for it is
// made once, within the cap, and filled in one pass, so the output is
// neither copied as it grows nor passed through zlib in small steps, each of
// which copies its window.
std::expected<std::string, std::string> zlib_inflate(std::string_view in, std::uint64_t cap, int window_bits,
                                                     bool members, std::uint64_t expected = 0) {
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK) return std::unexpected(std::string("zlib could not start"));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  std::string out;
  // One byte more than announced, so that the end is seen without a regrowth.
  if (expected > 0) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected + 1, cap)));
  for (;;) {
    if (out.size() >= cap) break;
    const std::size_t start = out.size();
    const std::size_t spare = std::min<std::size_t>(out.capacity() - start, std::numeric_limits<uInt>::max());
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(spare, kChunk), cap - start));
    int code = Z_OK;
    // Written straight after what is there, with no zero-fill ahead of it.
    // Bounded by `step`, not by the size handed in: g++ 12's library hands
    // in the grown capacity, which may pass the cap.
    out.resize_and_overwrite(start + step, [&](char* data, std::size_t) {
      stream.next_out = reinterpret_cast<Bytef*>(data + start);
      stream.avail_out = static_cast<uInt>(step);
      code = inflate(&stream, Z_NO_FLUSH);
      return start + step - stream.avail_out;
    });
    if (code == Z_STREAM_END) {
      if (!members || stream.avail_in == 0) break;
      inflateReset(&stream);
      continue;
    }
    if (code == Z_BUF_ERROR && stream.avail_in == 0) {
      inflateEnd(&stream);
      return std::unexpected(std::string("unexpected end of compressed data"));
    }
    if (code != Z_OK) {
      std::string text = zlib_text(code, stream);
      inflateEnd(&stream);
      return std::unexpected(std::move(text));
    }
  }
  inflateEnd(&stream);
  return out;
}


}  // namespace

std::uint32_t crc32_of(std::string_view bytes) { return crc32_update(static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0)), bytes); }

std::uint32_t crc32_update(std::uint32_t start, std::string_view bytes) {
  uLong crc = start;
  while (!bytes.empty()) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max()));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), n);
    bytes.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

std::expected<std::string, std::string> inflate_raw(std::string_view in, std::uint64_t cap) {
  return zlib_inflate(in, cap, -MAX_WBITS, false);
}

std::string deflate_raw(std::string_view in, int level) {
  StringSink out;
  DeflateStream stream(out, level);
  stream.write(in);
  stream.finish();
  return out.take();
}

std::expected<std::string, std::string> gunzip(std::string_view in, std::uint64_t cap) {
  // A gzip member ends with its length modulo 2^32: for a single member below
  // 4 GiB that is the output's size. A wrong one only costs a regrowth.
  std::uint64_t announced = 0;
  if (in.size() >= 18) {
    for (int i = 0; i < 4; ++i) announced |= std::uint64_t{static_cast<unsigned char>(in[in.size() - 4 + i])} << (8 * i);
  }
  return zlib_inflate(in, cap, 16 + MAX_WBITS, true, announced);
}

std::string gzip_member(std::string_view in) {
  StringSink out;
  GzipSink gzip(out);
  gzip.write(in);
  gzip.finish();
  return out.take();
}

std::expected<std::string, std::string> bunzip2(std::string_view in, std::uint64_t cap) {
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return std::unexpected(std::string("bzip2 could not start"));
  stream.next_in = const_cast<char*>(in.data());
  stream.avail_in = static_cast<unsigned>(in.size());
  std::string out;
  int code = BZ_OK;
  while (out.size() < cap) {
    const std::size_t start = out.size();
    out.resize(start + room(out, cap));
    stream.next_out = out.data() + start;
    stream.avail_out = static_cast<unsigned>(out.size() - start);
    code = BZ2_bzDecompress(&stream);
    out.resize(out.size() - stream.avail_out);
    if (code == BZ_STREAM_END) break;
    if (code != BZ_OK) break;
    if (stream.avail_in == 0 && stream.avail_out != 0) {
      code = BZ_UNEXPECTED_EOF;
      break;
    }
  }
  BZ2_bzDecompressEnd(&stream);
  if (code != BZ_OK && code != BZ_STREAM_END) return std::unexpected(fmt::format("bzip2 error {}", code));
  return out;
}

namespace {

std::string lzma_text(lzma_ret code) {
  switch (code) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return kDecoderMemoryExceeded;
    case LZMA_FORMAT_ERROR: return "unknown file format";
    case LZMA_OPTIONS_ERROR: return "unsupported compression options";
    case LZMA_DATA_ERROR: return "compressed data is corrupt";
    case LZMA_BUF_ERROR: return "unexpected end of compressed data";
    default: return fmt::format("lzma error {}", static_cast<int>(code));
  }
}

// `may_run_out`: data without an end marker ends where its input does.
std::expected<std::string, std::string> run_lzma(lzma_stream& stream, std::string_view in, std::uint64_t cap,
                                                 bool may_run_out) {
  stream.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  stream.avail_in = in.size();
  std::string out;
  lzma_ret code = LZMA_OK;
  while (out.size() < cap) {
    const std::size_t start = out.size();
    out.resize(start + room(out, cap));
    stream.next_out = reinterpret_cast<std::uint8_t*>(out.data() + start);
    stream.avail_out = out.size() - start;
    code = lzma_code(&stream, stream.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
    out.resize(out.size() - stream.avail_out);
    if (code == LZMA_STREAM_END) break;
    if (code == LZMA_BUF_ERROR && may_run_out && stream.avail_in == 0) {
      code = LZMA_STREAM_END;
      break;
    }
    if (code != LZMA_OK) break;
  }
  lzma_end(&stream);
  if (code != LZMA_OK && code != LZMA_STREAM_END) return std::unexpected(lzma_text(code));
  return out;
}

}  // namespace

std::expected<std::string, std::string> unlzma_zip(std::string_view in, std::uint64_t cap) {
  if (in.size() < 9) return std::unexpected(std::string("LZMA header is truncated"));
  const std::size_t props_size = static_cast<unsigned char>(in[2]) | (static_cast<unsigned char>(in[3]) << 8);
  if (props_size != 5 || in.size() < 4 + props_size) return std::unexpected(std::string("LZMA header is invalid"));
  lzma_filter filters[2]{{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr, reinterpret_cast<const std::uint8_t*>(in.data() + 4), props_size) !=
      LZMA_OK) {
    return std::unexpected(std::string("LZMA properties are invalid"));
  }
  // The raw decoder takes no memory limit: the dictionary it would allocate
  // is measured first.
  if (lzma_raw_decoder_memusage(filters) > kDecoderMemoryLimit) {
    free(filters[0].options);
    return std::unexpected(std::string(kDecoderMemoryExceeded));
  }
  lzma_stream stream = LZMA_STREAM_INIT;
  const lzma_ret started = lzma_raw_decoder(&stream, filters);
  free(filters[0].options);
  if (started != LZMA_OK) return std::unexpected(lzma_text(started));
  // Without an end marker the data simply runs out once the entry is whole;
  // the caller compares the length with the declared size.
  return run_lzma(stream, in.substr(4 + props_size), cap, true);
}

std::expected<std::string, std::string> unxz(std::string_view in, std::uint64_t cap) {
  lzma_stream stream = LZMA_STREAM_INIT;
  const lzma_ret started = lzma_stream_decoder(&stream, kDecoderMemoryLimit, LZMA_CONCATENATED);
  if (started != LZMA_OK) return std::unexpected(lzma_text(started));
  return run_lzma(stream, in, cap, false);
}

std::expected<std::string, std::string> unzstd(std::string_view in, std::uint64_t cap) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (!stream) return std::unexpected(std::string("zstd could not start"));
  // A window of 2^27 bytes is the same 128 MiB as the LZMA limit.
  static_assert(kDecoderMemoryLimit == (1ull << 27));
  ZSTD_DCtx_setParameter(stream, ZSTD_d_windowLogMax, 27);
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::string out;
  std::size_t pending = 1;
  while (out.size() < cap) {
    const std::size_t start = out.size();
    out.resize(start + room(out, cap));
    ZSTD_outBuffer output{out.data() + start, out.size() - start, 0};
    pending = ZSTD_decompressStream(stream, &output, &input);
    out.resize(start + output.pos);
    if (ZSTD_isError(pending)) {
      std::string text = ZSTD_getErrorName(pending);
      ZSTD_freeDStream(stream);
      return std::unexpected(std::move(text));
    }
    if (input.pos == input.size && output.pos < output.size) break;
  }
  ZSTD_freeDStream(stream);
  if (out.size() < cap && pending != 0) return std::unexpected(std::string("unexpected end of compressed data"));
  return out;
}

}  // namespace morvane::documents::detail
