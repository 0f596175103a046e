#pragma once

// One engine document, closed at the end of its scope; every call needs the
// backend lock, which the holder of the PdfBackend keeps.

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "documents/pdf/pdf_backend.hpp"

namespace morvane::documents::detail {

// The pages an operation reads, first .. first + count - 1: a document
// opened for them answers the same while the rest may stay unparsed.
struct PdfPageSpan {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};

class PdfDocument {
 public:
  static std::expected<PdfDocument, std::string> open(const PdfBackend& backend, std::string_view bytes);
  // Reads `bytes` in place: they stay unchanged at their address while the
  // document is open; no pages can be copied from it.
  static std::expected<PdfDocument, std::string> open(const PdfBackend& backend, std::string_view bytes,
                                                      PdfPageSpan span);
  static std::expected<PdfDocument, std::string> create(const PdfBackend& backend);
  PdfDocument(PdfDocument&& other) noexcept : engine_(other.engine_), handle_(other.handle_) { other.handle_ = nullptr; }
  PdfDocument& operator=(PdfDocument&&) = delete;
  ~PdfDocument();

  std::uint32_t page_count() const;
  std::expected<MorvanePdfPageInfo, std::string> page_info(std::uint32_t index) const;
  // The page's text as the engine extracts it, without any clean-up.
  std::string raw_page_text(std::uint32_t index) const;
  // RGBA pixels, width * height * 4 bytes.
  std::expected<std::string, std::string> render(std::uint32_t index, std::uint32_t width, std::uint32_t height,
                                                 bool annotations) const;
  std::optional<std::string> metadata(const char* name) const;
  std::expected<void, std::string> import_page(const PdfDocument& source, std::uint32_t index);
  std::expected<void, std::string> set_rotation(std::uint32_t index, int quarter_turns);
  std::expected<std::string, std::string> save() const;

 private:
  PdfDocument(const MorvanePdfEngine* engine, MorvanePdfDocument* handle) : engine_(engine), handle_(handle) {}
  std::string take_error(char* error) const;

  const MorvanePdfEngine* engine_;
  MorvanePdfDocument* handle_;
};

}  // namespace morvane::documents::detail
