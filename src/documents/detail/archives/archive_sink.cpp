/*
 * Carries archive bytes to a string or a file, optionally through deflate and gzip framing.
 * Compressed output is passed to the next sink chunk by chunk, so a gzip sink can sit on top of
 * either destination. The file sink tracks what has reached the descriptor and what is still
 * buffered, because a later patch may fall in either part. Compressed streams must be finished
 * before the file beneath them is flushed for the last time.
 */
#include "documents/detail/archives/archive_sink.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>

#include "documents/detail/archives/compression.hpp"
#include "utils/descriptor_write.hpp"
#include "utils/system_error_text.hpp"

namespace morvane::documents::detail {
namespace {

constexpr std::size_t kFileBuffer = 1 << 20;
constexpr std::size_t kDeflateChunk = 1 << 16;

// Lowest byte first whatever the machine's byte order: 0x12345678 becomes 78 56 34 12.
void put_le32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

void StringSink::patch(std::uint64_t offset, std::string_view bytes) {
  out_.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
}

void FileSink::write(std::string_view bytes) {
  if (error_) return;
  // Earlier bytes go out first, so a large piece written directly below cannot overtake them. Each
  // write ends up wholly in the file or wholly in the buffer, never split.
  if (buffer_.size() + bytes.size() > kFileBuffer) flush();
  if (bytes.size() >= kFileBuffer) {
    if (auto written = write_all(fd_, bytes); !written) return fail(written.error());
    flushed_ += bytes.size();
    return;
  }
  if (buffer_.capacity() < kFileBuffer) buffer_.reserve(kFileBuffer);
  buffer_.append(bytes);
}

void FileSink::patch(std::uint64_t offset, std::string_view bytes) {
  if (error_) return;
  // Still buffered: with 1000 bytes flushed, offset 1010 is buffer position 10.
  if (offset >= flushed_) {
    buffer_.replace(static_cast<std::size_t>(offset - flushed_), bytes.size(), bytes);
    return;
  }
  for (std::size_t done = 0; done < bytes.size();) {
    // pwrite leaves the descriptor's position alone, so later appends continue at the end. The
    // offset is absolute, which is why the archive has to begin at the start of the file.
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(system_error_text(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
}

void FileSink::flush() {
  if (error_ || buffer_.empty()) return;
  if (auto written = write_all(fd_, buffer_); !written) return fail(written.error());
  flushed_ += buffer_.size();
  buffer_.clear();
}

struct DeflateStream::State {
  ArchiveSink& out;
  z_stream stream{};
  std::array<char, kDeflateChunk> chunk{};
  std::uint64_t total = 0;

  // Runs deflate over what is queued in the stream and passes its output on.
  void pump(int flush) {
    for (;;) {
      stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
      stream.avail_out = static_cast<uInt>(chunk.size());
      const int code = deflate(&stream, flush);
      const std::size_t produced = chunk.size() - stream.avail_out;
      total += produced;
      out.write(std::string_view(chunk.data(), produced));
      // When finishing, only Z_STREAM_END means all output is out. Otherwise, space left in the
      // chunk shows that deflate has used up its input; a full chunk may hide more output.
      if (flush == Z_FINISH ? code == Z_STREAM_END : stream.avail_out != 0) return;
    }
  }
};

DeflateStream::DeflateStream(ArchiveSink& out, int level) : state_(new State{out}) {
  // Fails only without memory.
  if (deflateInit2(&state_->stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
}

DeflateStream::~DeflateStream() { deflateEnd(&state_->stream); }

void DeflateStream::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // avail_in is a 32-bit count on common platforms, so longer input goes in slices of at most 1
    // GiB.
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    state_->stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    state_->stream.avail_in = static_cast<uInt>(n);
    state_->pump(Z_NO_FLUSH);
    bytes.remove_prefix(n);
  }
}

std::uint64_t DeflateStream::finish() {
  state_->stream.next_in = nullptr;
  state_->stream.avail_in = 0;
  state_->pump(Z_FINISH);
  return state_->total;
}

GzipSink::GzipSink(ArchiveSink& out) : out_(out), deflate_(std::make_unique<DeflateStream>(out, 6)) {
  static constexpr std::array<char, 10> kHeader{0x1F, static_cast<char>(0x8B), 0x08, 0, 0, 0, 0, 0, 0,
                                                static_cast<char>(0xFF)};
  out_.write(std::string_view(kHeader.data(), kHeader.size()));
  crc_ = crc32_of({});
}

GzipSink::~GzipSink() = default;

void GzipSink::write(std::string_view bytes) {
  // Checksum and length cover the uncompressed bytes, as the gzip trailer requires.
  crc_ = crc32_update(crc_, bytes);
  size_ += bytes.size();
  deflate_->write(bytes);
}

void GzipSink::patch(std::uint64_t, std::string_view) { fail("a compressed stream cannot be rewritten"); }

void GzipSink::finish() {
  deflate_->finish();
  std::string trailer;
  put_le32(trailer, crc_);
  // The trailer holds the length modulo 2^32, so 5 GiB is stored as 1 GiB.
  put_le32(trailer, static_cast<std::uint32_t>(size_));
  out_.write(trailer);
  // Takes over the failure of the sink below, since this sink's own error is not set by failed
  // writes there.
  if (out_.error()) fail(*out_.error());
}

}  // namespace morvane::documents::detail
