/*
 * Answers two JSON operations by turning a window of PDF pages into one JSON result.
 * pdf_read_pages and pdf_extract_details hand their bounds and image kind to read_window, which
 * gets access to the file, clamps the arguments and calls read_pdf_pages. That core opens the
 * document, walks the window page by page and collects text, metadata and, when asked, PNG images.
 * The file's checksum may run on another thread meanwhile and is joined at the end, so the opened
 * bytes must outlive it.
 */
#include "documents/pdf/pdf_pages.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "documents/pdf/detail/pdf_opening.hpp"
#include "documents/pdf/detail/pdf_reading.hpp"
#include "documents/pdf/detail/png_encode.hpp"
#include "documents/pdf/pdf_backend.hpp"
#include "documents/pdf/pdf_path_access.hpp"
#include "utils/base64.hpp"
#include "utils/sha256.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::documents {

namespace {

// 4 MiB. A file of exactly this size already gets its own thread.
constexpr std::size_t kChecksumBesideBytes = 4u << 20;

// What one operation allows for the page count and the image size. read_window clamps into these
// bounds, so a value outside them is moved to the nearest bound, not refused.
struct WindowBounds {
  std::int64_t default_limit;
  std::int64_t max_limit;
  // The JSON argument that carries the image size, since the two operations name it differently.
  const char* dimension_key;
  std::int64_t default_dimension;
  std::int64_t min_dimension;
  std::int64_t max_dimension;
};

// A large file's checksum takes about as long as reading a window of its
// pages: it is taken beside them. The future waits for it when dropped.
std::future<std::string> checksum_beside(std::string_view bytes) {
  // Captures the view, not the bytes: the holder of the future must keep the buffer alive until
  // the future is read or dropped.
  const auto checksum = [bytes] { return sha256_hex(bytes); };
  if (bytes.size() >= kChecksumBesideBytes) {
    try {
      return std::async(std::launch::async, checksum);
    } catch (const std::system_error&) {
      // No thread to spare: taken at the end instead.
    }
  }
  // Deferred work runs inside get() on the calling thread, and not at all if the future is dropped
  // first, so a failed read of a small file skips the hashing.
  return std::async(std::launch::deferred, checksum);
}

std::string_view kind_name(PdfImageKind kind) { return kind == PdfImageKind::thumbnail ? "thumbnail" : "full_page"; }

struct PageImage {
  std::string png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Renders one page and encodes it as PNG. Either failure comes back as text, which read_pdf_pages
// turns into a warning on that page.
std::expected<PageImage, std::string> draw_page(const detail::PdfDocument& document, std::uint32_t index,
                                                const MorvanePdfPageInfo& info, const PdfPageWindow& window) {
  std::uint32_t width = window.max_dimension;
  std::uint32_t height = window.max_dimension;
  // A thumbnail asks for a square of max_dimension. A full page takes its size in points as
  // pixels, each side capped on its own: with a cap of 768, a page of 612 by 792 points asks for
  // 612 by 768, and one of 300 by 400 is not enlarged.
  if (window.kind == PdfImageKind::full_page) {
    const double cap = window.max_dimension;
    width = static_cast<std::uint32_t>(std::lround(std::min<double>(info.width_points, cap)));
    height = static_cast<std::uint32_t>(std::lround(std::min<double>(info.height_points, cap)));
  }
  auto pixels = document.render(index, width, height, window.kind == PdfImageKind::full_page);
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  auto png = detail::encode_png(*pixels, width, height);
  if (!png) return std::unexpected(std::move(png.error()));
  return PageImage{std::move(*png), width, height};
}

nlohmann::json page_metadata(std::uint32_t page, const MorvanePdfPageInfo& info) {
  // The rotation can be absent; null keeps that case apart from a real rotation of 0.
  const auto rotation = detail::page_rotation(info);
  return {{"pageNumber", page},
          {"widthPoints", info.width_points},
          {"heightPoints", info.height_points},
          {"rotation", rotation ? nlohmann::json(*rotation) : nlohmann::json(nullptr)},
          {"orientation", detail::page_orientation(info)},
          {"objectStats", {{"objects", info.objects}, {"images", info.images}, {"paths", info.paths}}},
          {"linkCount", info.links}};
}

std::expected<nlohmann::json, std::string> read_window(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    const nlohmann::json& arguments, const WindowBounds& bounds, bool images, PdfImageKind kind) {
  auto access = detail::authorized_pdf_argument(context, grants, arguments);
  if (!access) return std::unexpected(std::move(access.error()));
  // The JSON alternative is already a finished answer, so it is returned as a result and not as an
  // error.
  if (auto* answer = std::get_if<nlohmann::json>(&*access)) return std::move(*answer);
  // A reference into access, which lives until read_pdf_pages has returned; the pins passed on
  // below depend on that.
  const auto& file = std::get<AuthorizedPdf>(*access);
  PdfPageWindow window;
  // Negative offsets become 0 before the cast, since -1 cast directly would be a huge page index.
  window.offset = static_cast<std::uint64_t>(std::max<std::int64_t>(0, detail::integer_argument(arguments, "offsetPages").value_or(0)));
  // With a default of 1 and a maximum of 5, a request for 9 pages reads 5, one for 0 reads 1, and
  // a missing argument reads 1.
  window.limit = static_cast<std::uint64_t>(
      std::clamp<std::int64_t>(detail::integer_argument(arguments, "limitPages").value_or(bounds.default_limit), 1,
                               bounds.max_limit));
  window.max_dimension = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
      detail::integer_argument(arguments, bounds.dimension_key).value_or(bounds.default_dimension),
      bounds.min_dimension, bounds.max_dimension));
  window.images = images;
  window.kind = kind;
  return read_pdf_pages(file.path, &file.authorization.pins, window);
}

}  // namespace

std::expected<nlohmann::json, std::string> pdf_read_pages(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    const nlohmann::json& arguments) {
  bool thumbnails = false;
  if (arguments.is_object()) {
    const auto found = arguments.find("includeThumbnails");
    // Anything but a JSON true, such as the text "true" or the number 1, leaves thumbnails off.
    thumbnails = found != arguments.end() && found->is_boolean() && found->get<bool>();
  }
  // The default and the largest window are both 20 pages. A thumbnailMaxDim of 10 becomes 32, and
  // one of 1000 becomes 256.
  return read_window(context, grants, arguments, {20, 20, "thumbnailMaxDim", 256, 32, 256}, thumbnails,
                     PdfImageKind::thumbnail);
}

std::expected<nlohmann::json, std::string> pdf_extract_details(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    const nlohmann::json& arguments) {
  // Images are not optional here. The window is 1 page by default and 5 at most, and an
  // imageMaxDim of 5000 becomes 2400.
  return read_window(context, grants, arguments, {1, 5, "imageMaxDim", 768, 256, 2400}, true,
                     PdfImageKind::full_page);
}

std::expected<nlohmann::json, std::string> read_pdf_pages(const std::string& path,
                                                          const file_access::PinnedPaths* pins,
                                                          const PdfPageWindow& window) {
  auto opened = detail::open_pdf(path, pins, false, detail::PdfPageSpan{window.offset, window.limit});
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (auto* answer = std::get_if<nlohmann::json>(&*opened)) return std::move(*answer);
  auto& [bytes, backend, opened_document] = std::get<detail::OpenedPdf>(*opened);
  const detail::PdfDocument* document = &opened_document;
  // Declared after opened and so destroyed before it: an early return below waits for a running
  // hash while the bytes still exist.
  auto checksum = checksum_beside(bytes);

  const std::uint64_t count = document->page_count();
  // An offset past the last page makes start and end both equal to count. The loop is then skipped
  // and the answer has an empty page list instead of an error.
  const std::uint64_t start = std::min(window.offset, count);
  const std::uint64_t end = std::min(count, start + window.limit);
  const std::string_view kind = kind_name(window.kind);
  const double priority = window.kind == PdfImageKind::thumbnail ? 0.6 : 0.9;
  nlohmann::json content = nlohmann::json::array();
  nlohmann::json pages = nlohmann::json::array();
  bool any_text = false;
  for (std::uint64_t index = start; index < end; ++index) {
    // Yields between pages, so a window of one page does not yield here.
    if (index > start) backend.yield_to_waiters();
    const auto page = static_cast<std::uint32_t>(index + 1);
    auto info = document->page_info(static_cast<std::uint32_t>(index));
    // Missing page metadata ends the whole read, while a drawing failure below is noted on its
    // page and the loop goes on.
    if (!info) return std::unexpected(std::move(info.error()));
    std::string text = detail::pdf_page_text(*document, static_cast<std::uint32_t>(index));
    // White space counts as text here, but the warning below looks at the trimmed text: a page of
    // blanks gets the warning and still sets any_text.
    any_text = any_text || !text.empty();
    nlohmann::json warnings = nlohmann::json::array();
    if (trim_unicode_whitespace(text).empty()) warnings.push_back(kNoPageTextWarning);
    nlohmann::json image = nullptr;
    if (window.images) {
      auto drawn = draw_page(*document, static_cast<std::uint32_t>(index), *info, window);
      if (drawn) {
        content.push_back({{"type", "image"},
                           {"data", base64_encode(drawn->png)},
                           {"mimeType", "image/png"},
                           {"annotations", {{"audience", {"assistant"}}, {"priority", priority}}}});
        // The PNG itself sits in content; the page record refers to it by a name such as
        // content:image:page-3:thumbnail.
        image = {{"kind", kind},
                 {"available", true},
                 {"mimeType", "image/png"},
                 {"maxDim", window.max_dimension},
                 {"widthPx", drawn->width},
                 {"heightPx", drawn->height},
                 {"contentRef", fmt::format("content:image:page-{}:{}", page, kind)}};
      } else {
        warnings.push_back(fmt::format(fmt::runtime(kPageRenderingFailed), drawn.error()));
        image = {{"kind", kind}, {"available", false}, {"maxDim", window.max_dimension}, {"reason", drawn.error()}};
      }
    }
    // Measured before the text is moved into the record below.
    const std::size_t length = count_scalars(text);
    // Each record has both image keys. The one that is not of the window's kind is null, and both
    // are null when no images were asked for.
    pages.push_back({{"pageNumber", page},
                     {"metadata", page_metadata(page, *info)},
                     {"text", std::move(text)},
                     {"textLength", length},
                     {"thumbnail", window.kind == PdfImageKind::thumbnail ? image : nlohmann::json(nullptr)},
                     {"fullPageImage", window.kind == PdfImageKind::full_page ? image : nlohmann::json(nullptr)},
                     {"warnings", std::move(warnings)}});
  }
  // Text is returned in the page records, so content can stay empty when a page had some. The
  // notice is added when there was neither text nor an image.
  if (content.empty() && !any_text) {
    content.push_back({{"type", "text"}, {"text", window.images ? kNoTextOrImages : kNoReliableText}});
  }
  // get() waits for the hashing thread, or does the hashing now if it was deferred.
  auto info = detail::pdf_document_info_with_checksum(path, checksum.get(), *document);
  if (!info) return std::unexpected(std::move(info.error()));
  // With 45 pages and a limit of 20, offset 20 gives a next offset of 40. Offset 40 stops at 45,
  // and since 60 is not below 45 the next offset is null.
  return nlohmann::json{
      {"content", std::move(content)},
      {"structuredContent",
       {{"document", std::move(*info)},
        {"offsetPages", window.offset},
        {"limitPages", window.limit},
        {"imagesRequested", window.images},
        {"pages", std::move(pages)},
        {"nextOffsetPages", start + window.limit < count ? nlohmann::json(end) : nlohmann::json(nullptr)}}},
      {"isError", false},
  };
}

}  // namespace morvane::documents
