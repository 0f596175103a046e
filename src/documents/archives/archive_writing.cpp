/*
 * Turns a sequence of folders and files into a ZIP, TAR or TAR.GZ archive, either as one string or
 * straight into an open file. Both routes drive the same entry writer, which hides the format and
 * passes bytes to a sink. Each file must be begun, given its data and ended before the next entry,
 * and the archive's end comes last. Sink failures are remembered rather than returned by each
 * write, so they surface when a file or the archive is completed.
 */
#include "documents/archives/archive_writing.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "documents/detail/archives/archive_sink.hpp"
#include "documents/detail/archives/failure.hpp"
#include "documents/detail/archives/tar_format.hpp"
#include "documents/detail/archives/zip_writer.hpp"
#include "utils/system_error_text.hpp"

namespace morvane::documents {
namespace {

constexpr std::size_t kReadPiece = 1 << 18;

// The entries of one archive in any of the three formats, written to a sink
// as they come.
class EntryWriter {
 public:
  // At most one of the two optionals is filled; with neither, the output is plain TAR. For TAR.GZ
  // the gzip header goes out at once, ahead of any entry.
  EntryWriter(detail::ArchiveSink& out, ArchiveFormat format) : out_(out) {
    if (format == ArchiveFormat::Zip) {
      zip_.emplace(out);
    } else if (format == ArchiveFormat::TarGz) {
      gzip_.emplace(out);
    }
  }

  void folder(const std::string& path) {
    // ZIP tells a folder by the slash at the end of its name; TAR gets a flag in the header
    // instead.
    if (zip_) return zip_->add_folder(path + "/", std::chrono::system_clock::now());
    tar().write(detail::tar_entry_header(path, true, 0));
  }
  void begin_file(const std::string& path, std::uint64_t size) {
    // Kept for end_file, which derives the TAR padding from it. The data that follows must have
    // exactly this length, since the TAR header already states it.
    size_ = size;
    if (zip_) return zip_->begin_file(path, std::chrono::system_clock::now());
    tar().write(detail::tar_entry_header(path, false, size));
  }
  void data(std::string_view bytes) {
    if (zip_) return zip_->file_data(bytes);
    tar().write(bytes);
  }
  void end_file() {
    if (zip_) return zip_->end_file();
    // TAR data fills whole 512-byte blocks: a 1000-byte file is followed by 24 zero bytes.
    tar().write(std::string(detail::tar_padding(size_), '\0'));
  }
  void end() {
    if (zip_) {
      zip_->finish();
      return;
    }
    // Two zero blocks of 512 bytes mark the end of a TAR. They must go in before the gzip stream
    // is finished.
    tar().write(std::string(1024, '\0'));
    if (gzip_) gzip_->finish();
  }
  // The first failure of any layer.
  std::optional<std::string> error() const {
    if (gzip_ && gzip_->error()) return gzip_->error();
    return out_.error();
  }

 private:
  detail::ArchiveSink& tar() { return gzip_ ? static_cast<detail::ArchiveSink&>(*gzip_) : out_; }

  detail::ArchiveSink& out_;
  std::optional<detail::ZipWriter> zip_;
  std::optional<detail::GzipSink> gzip_;
  std::uint64_t size_ = 0;
};

}  // namespace

std::expected<std::string, std::string> write_archive(const std::vector<ArchiveEntry>& entries, ArchiveFormat format) {
  detail::StringSink out;
  {
    EntryWriter writer(out, format);
    for (const ArchiveEntry& entry : entries) {
      if (entry.is_folder) {
        writer.folder(entry.path);
        continue;
      }
      writer.begin_file(entry.path, entry.data.size());
      writer.data(entry.data);
      writer.end_file();
    }
    writer.end();
    if (auto error = writer.error()) return std::unexpected(std::move(*error));
  }
  return out.take();
}

struct ArchiveFileWriter::State {
  // Declared before the entry writer, which keeps a reference to it and so must be built after it
  // and destroyed first.
  detail::FileSink file;
  EntryWriter entries;
  std::string piece;

  State(int fd, ArchiveFormat format) : file(fd), entries(file, format) {}
};

ArchiveFileWriter::ArchiveFileWriter(int fd, ArchiveFormat format) : state_(std::make_unique<State>(fd, format)) {}
ArchiveFileWriter::~ArchiveFileWriter() = default;

void ArchiveFileWriter::add_folder(const std::string& path) { state_->entries.folder(path); }

std::expected<void, std::string> ArchiveFileWriter::add_file(const std::string& path, int source, std::uint64_t size,
                                                             std::uint64_t allowance) {
  // Refused before the header is written, so this failure adds nothing to the archive. The later
  // ones leave an incomplete entry behind, and the archive cannot be completed properly after
  // them.
  if (size > allowance) return detail::failure(kArchiveByteLimit);
  state_->entries.begin_file(path, size);
  std::string& piece = state_->piece;
  std::uint64_t read = 0;
  // One byte past the announced length shows a file that grew.
  while (read <= size) {
    // For a size of 10 the first read asks for 11 bytes. If it gets 10, the next asks for 1 and
    // should get none; an eleventh byte means the file grew.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, size + 1 - read));
    std::size_t got = 0;
    int error = 0;
    piece.resize_and_overwrite(want, [&](char* data, std::size_t length) {
      const ssize_t n = ::read(source, data, length);
      if (n < 0) error = errno;
      got = n > 0 ? static_cast<std::size_t>(n) : 0;
      return got;
    });
    if (error == EINTR) continue;
    if (error != 0) return detail::failure(kArchiveUnreadable, system_error_text(error));
    if (got == 0) break;
    read += got;
    // Tested before the size, so a file that grew past both is reported as exceeding the limit.
    if (read > allowance) return detail::failure(kArchiveByteLimit);
    if (read > size) return detail::failure(kArchiveSizeMismatch);
    state_->entries.data(piece);
  }
  if (read != size) return detail::failure(kArchiveSizeMismatch);
  state_->entries.end_file();
  if (auto failed = state_->entries.error()) return std::unexpected(std::move(*failed));
  return {};
}

std::expected<std::uint64_t, std::string> ArchiveFileWriter::finish() {
  state_->entries.end();
  // Flushed after the end is written and before the error is read, so a failure to write the last
  // buffered bytes is still reported.
  state_->file.flush();
  if (auto failed = state_->entries.error()) return std::unexpected(std::move(*failed));
  return state_->file.offset();
}

}  // namespace morvane::documents
