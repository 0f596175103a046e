#pragma once

// Where the bytes of an archive go while it is written: a string, a file
// (buffered), or a gzip member around another sink. The first failure is
// kept and every later write is skipped, so a writer checks once at its end.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::documents::detail {

class ArchiveSink {
 public:
  virtual ~ArchiveSink() = default;
  virtual void write(std::string_view bytes) = 0;
  // Rewrites bytes already written, `offset` bytes from the start (a ZIP
  // local header learns its sizes only after its data).
  virtual void patch(std::uint64_t offset, std::string_view bytes) = 0;
  // Bytes written so far.
  virtual std::uint64_t offset() const = 0;
  const std::optional<std::string>& error() const { return error_; }

 protected:
  void fail(std::string text) {
    if (!error_) error_ = std::move(text);
  }
  std::optional<std::string> error_;
};

class StringSink final : public ArchiveSink {
 public:
  void write(std::string_view bytes) override { out_.append(bytes); }
  void patch(std::uint64_t offset, std::string_view bytes) override;
  std::uint64_t offset() const override { return out_.size(); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Writes to an open descriptor (not owned) through a buffer of 1 MiB.
class FileSink final : public ArchiveSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  void write(std::string_view bytes) override;
  void patch(std::uint64_t offset, std::string_view bytes) override;
  std::uint64_t offset() const override { return flushed_ + buffer_.size(); }
  // Everything buffered goes to the file.
  void flush();

 private:
  int fd_;
  std::string buffer_;
  std::uint64_t flushed_ = 0;
};

// Raw deflate of the bytes written, handed to `out` as it is produced.
class DeflateStream {
 public:
  DeflateStream(ArchiveSink& out, int level);
  ~DeflateStream();
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;
  void write(std::string_view bytes);
  // Ends the stream; the compressed length.
  std::uint64_t finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One gzip member at deflate level 6 with the fixed header
// 1F 8B 08 00 00000000 00 FF, written to `out` as the data comes.
class GzipSink final : public ArchiveSink {
 public:
  explicit GzipSink(ArchiveSink& out);
  ~GzipSink() override;
  void write(std::string_view bytes) override;
  // A compressed stream cannot be rewritten: a failure.
  void patch(std::uint64_t offset, std::string_view bytes) override;
  std::uint64_t offset() const override { return size_; }
  // The rest of the compressed data and the trailer.
  void finish();

 private:
  ArchiveSink& out_;
  std::unique_ptr<DeflateStream> deflate_;
  std::uint32_t crc_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace morvane::documents::detail
