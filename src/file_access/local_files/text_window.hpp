#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "file_access/local_files/read_digest_cache.hpp"
#include "file_access/local_files/text_row_stream.hpp"

namespace morvane::file_access {

inline constexpr std::size_t kWindowMaxRows = 100;
inline constexpr std::size_t kWindowFirstRowChars = 800;
inline constexpr std::size_t kWindowHardChars = 1000;
inline constexpr const char* kStartLineBeyond = "startLine {} is beyond the file's {} rows.";
inline constexpr const char* kStartColumnBeyond = "startColumn {} is beyond line {}'s {} characters.";

// Where a window starts and how many rows it may take (0 counts as 1;
// rows above 100 count as 100).
struct TextWindowRequest {
  std::uint64_t start_line = 1;
  std::uint64_t start_column = 1;
  std::uint64_t max_rows = kWindowMaxRows;
};

// What the window is reported as.
struct TextWindowSource {
  std::string operation;
  std::string path;
  std::optional<std::string> logical_path;
};

// Builds one window from the rows of a text as they stream past: at most
// 100 rows and 1,000 characters (separating line feeds included), the first
// row at most 800, a cut row continued at the exact character.
class TextWindow : public TextRowSink {
 public:
  explicit TextWindow(const TextWindowRequest& request);

  RowNeed need(std::size_t row) override;
  // Whether no later row can change the window.
  bool done() const { return stopped_; }
  void row(std::size_t row, std::string_view kept, std::size_t length) override;

  // The window result once the whole text has streamed past.
  std::expected<nlohmann::json, std::string> result(const TextWindowSource& source, std::size_t total_rows,
                                                    const std::string& sha256) const;

 private:
  void stop_at(std::size_t row, std::size_t column);

  std::size_t start_line_;
  std::size_t start_column_;
  std::size_t max_rows_;
  std::string content_;
  std::size_t chars_read_ = 0;
  std::size_t rows_read_ = 0;
  std::size_t end_line_;
  std::size_t end_column_;
  bool stopped_ = false;
  bool full_ = false;  // the hard limit was reached at a row's end
  std::optional<std::pair<std::size_t, std::size_t>> next_cursor_;
  std::optional<std::string> error_;
};

// A window over the text of an open descriptor, streamed to its end (or,
// for a file whose digest `digests` holds, to the window's end); a read or
// UTF-8 failure gives `fail` of the reason.
std::expected<nlohmann::json, std::string> read_text_window_from(
    int fd, const TextWindowSource& source, const TextWindowRequest& request,
    const std::function<std::string(std::string_view)>& fail, ReadDigestCache* digests = nullptr);

// A window over a whole text held in memory (no I/O).
std::expected<nlohmann::json, std::string> read_text_window(const TextWindowSource& source, std::string_view content,
                                                            const TextWindowRequest& request);

}  // namespace morvane::file_access
