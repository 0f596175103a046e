/*
 * Cuts one page out of a text and reports it as JSON with a cursor for the next page. A
 * TextRowStream splits the incoming bytes into rows and asks the TextWindow what it needs of a row
 * before handing it over; the window collects content until a limit stops it. The result is built
 * after streaming, because it also carries the row count and digest of the whole text. For a
 * descriptor, a digest cache can supply those two values, so the read may end as soon as the
 * window is complete.
 */
#include "file_access/local_files/text_window.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "file_access/local_files/descriptor_chunks.hpp"
#include "utils/system_error_text.hpp"
#include "utils/utf8.hpp"

namespace morvane::file_access {
namespace {

// Capping at half of SIZE_MAX leaves room for the later additions to line and column numbers
// without wrapping round.
std::size_t clamp_size(std::uint64_t value) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(value, SIZE_MAX / 2));
}

}  // namespace

// Lines and columns are 1-based, so 0 becomes 1. The end starts out equal to the start, which is
// what an empty text reports.
TextWindow::TextWindow(const TextWindowRequest& request)
    : start_line_(std::max<std::size_t>(clamp_size(request.start_line), 1)),
      start_column_(std::max<std::size_t>(clamp_size(request.start_column), 1)),
      max_rows_(request.max_rows == 0 ? 1 : std::min<std::size_t>(clamp_size(request.max_rows), kWindowMaxRows)),
      end_line_(start_line_),
      end_column_(start_column_) {}

// Rows before the window are counted but not kept. On the starting row a start column of 5 skips 4
// characters; later rows begin at their first. The request for 1,000 characters is an upper bound,
// which row() cuts down to what still fits.
RowNeed TextWindow::need(std::size_t row) {
  if (stopped_ || error_ || row < start_line_) return {};
  return RowNeed{true, row == start_line_ ? start_column_ - 1 : 0, kWindowHardChars};
}

void TextWindow::stop_at(std::size_t row, std::size_t column) {
  stopped_ = true;
  next_cursor_ = {row, column};
}

void TextWindow::row(std::size_t row, std::string_view kept, std::size_t length) {
  if (stopped_ || error_ || row < start_line_) return;
  // The limit was reached at the end of the previous row and a row follows.
  if (full_) return stop_at(row, 1);
  // The row limit takes effect when a further row arrives, so a window that ends exactly on the
  // last row gets no cursor and is not reported as truncated.
  if (rows_read_ == max_rows_) return stop_at(row, 1);
  const std::size_t k = row == start_line_ ? start_column_ - 1 : 0;
  // For a row of 10 characters, column 11 is accepted and yields an empty rest, while column 12 is
  // an error.
  if (k > length) {
    error_ = fmt::format(fmt::runtime(kStartColumnBeyond), start_column_, row, length);
    stopped_ = true;
    return;
  }
  std::size_t budget = 0;
  if (rows_read_ == 0) {
    budget = std::min(kWindowHardChars - chars_read_, kWindowFirstRowChars);
  } else {
    // The line feed between rows counts as a character. After a first row of 800, a row of 300
    // brings the count to 801 and has 199 left, so the cursor points at its column 200.
    if (chars_read_ > kWindowHardChars - 1) return stop_at(row, 1);
    content_.push_back('\n');
    ++chars_read_;
    budget = kWindowHardChars - chars_read_;
  }
  const std::size_t taken = std::min(budget, length - k);
  // `kept` already begins after the skipped characters, so it is cut by `taken` alone, in
  // characters and not bytes.
  content_.append(cut_to_scalars(kept, taken));
  chars_read_ += taken;
  ++rows_read_;
  end_line_ = row;
  end_column_ = k + taken + 1;
  if (taken < length - k) return stop_at(row, k + taken + 1);
  // Nothing is truncated yet, since this may be the last row; the next row to arrive sets the
  // cursor.
  if (chars_read_ >= kWindowHardChars) full_ = true;
}

std::expected<nlohmann::json, std::string> TextWindow::result(const TextWindowSource& source, std::size_t total_rows,
                                                              const std::string& sha256) const {
  // A text without rows passes with any start line and gives an empty window, so an empty file can
  // be read.
  if (total_rows > 0 && start_line_ > total_rows) {
    return std::unexpected(fmt::format(fmt::runtime(kStartLineBeyond), start_line_, total_rows));
  }
  if (error_) return std::unexpected(*error_);
  const bool truncated = next_cursor_.has_value();
  return nlohmann::json{
      {"ok", true},
      {"operation", source.operation},
      {"path", source.path},
      {"logicalPath", source.logical_path ? nlohmann::json(*source.logical_path) : nlohmann::json()},
      {"content", content_},
      {"startLine", start_line_},
      {"startColumn", start_column_},
      {"endLine", end_line_},
      {"endColumn", end_column_},
      {"rowsRead", rows_read_},
      {"charsRead", chars_read_},
      {"totalRows", total_rows},
      {"sha256", sha256},
      {"limits",
       {{"maxRows", kWindowMaxRows}, {"firstRowBreakChars", kWindowFirstRowChars}, {"hardCharLimit", kWindowHardChars}}},
      {"truncated", truncated},
      {"truncationReason", truncated ? nlohmann::json("page_limit") : nlohmann::json()},
      {"nextCursor", truncated ? nlohmann::json{{"startLine", next_cursor_->first},
                                                {"startColumn", next_cursor_->second}}
                               : nlohmann::json()},
  };
}

// With a remembered digest the read can stop at the window's end; otherwise it runs through the
// whole file to count and hash it. The file's identity is taken before and after, so that a
// remembered digest is neither used nor stored for a file that changed in between.
std::expected<nlohmann::json, std::string> read_text_window_from(
    int fd, const TextWindowSource& source, const TextWindowRequest& request,
    const std::function<std::string(std::string_view)>& fail, ReadDigestCache* digests) {
  struct stat before {};
  const bool known_file = digests != nullptr && ::fstat(fd, &before) == 0;
  const std::optional<TextDigest> known = known_file ? digests->find(file_identity(before)) : std::nullopt;
  TextWindow window(request);
  TextRowStream rows(window);
  // Ends the read early; never shown.
  const std::string enough = "window complete";
  auto streamed = read_descriptor_chunks(fd, [&](std::string_view piece) -> std::expected<void, std::string> {
    if (auto fed = rows.feed(piece); !fed) return fed;
    // Without a known digest the rest must still be streamed, as the row count and SHA-256 depend
    // on it.
    if (known && window.done()) return std::unexpected(enough);
    return {};
  });
  struct stat after {};
  const bool unchanged = known_file && ::fstat(fd, &after) == 0 && file_identity(after) == file_identity(before);
  if (known && (streamed || streamed.error() == enough)) {
    // Read to its end: the last row still waits in the stream.
    if (streamed)
      if (auto total = rows.finish(); !total) return std::unexpected(fail(total.error()));
    if (unchanged) return window.result(source, known->total_rows, known->sha256);
    // Changed while it was read: read it again, whole.
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(fail(system_error_text(errno)));
    // Passing no cache makes this second pass read to the end and keeps it from starting a third.
    return read_text_window_from(fd, source, request, fail, nullptr);
  }
  if (!streamed) return std::unexpected(fail(streamed.error()));
  auto total = rows.finish();
  if (!total) return std::unexpected(fail(total.error()));
  std::string sha256 = rows.sha256_hex();
  // Kept only when the file did not change while it was read.
  if (unchanged) digests->remember(file_identity(after), TextDigest{*total, sha256});
  return window.result(source, *total, sha256);
}

// Errors come back as the stream worded them, since there is no `fail` here to wrap them.
std::expected<nlohmann::json, std::string> read_text_window(const TextWindowSource& source, std::string_view content,
                                                            const TextWindowRequest& request) {
  TextWindow window(request);
  TextRowStream rows(window);
  auto fed = rows.feed(content);
  if (!fed) return std::unexpected(std::move(fed.error()));
  auto total = rows.finish();
  if (!total) return std::unexpected(std::move(total.error()));
  return window.result(source, *total, rows.sha256_hex());
}

}  // namespace morvane::file_access
