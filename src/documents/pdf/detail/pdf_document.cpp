/*
 * Wraps the PDF engine's function table in an object that owns one document handle. The factories
 * obtain the handle, the other methods pass it to the engine, and the destructor closes it. Null
 * handles and zero returns become error texts through take_error, except where a method gives an
 * empty result instead. Buffers the engine hands out are copied into strings and then released
 * through the same engine, so callers hold no engine memory.
 */
#include "documents/pdf/detail/pdf_document.hpp"

#include <algorithm>

namespace morvane::documents::detail {

namespace {
constexpr const char* kEngineGaveNoReason = "The PDF engine failed without a reason.";
}

// Takes over the engine's message: the text is copied before the release, after which the pointer
// must not be used.
std::string PdfDocument::take_error(char* error) const {
  if (error == nullptr) return kEngineGaveNoReason;
  std::string text(error);
  engine_->release(error);
  return text;
}

std::expected<PdfDocument, std::string> PdfDocument::open(const PdfBackend& backend, std::string_view bytes) {
  const MorvanePdfEngine* engine = &backend.engine();
  char* error = nullptr;
  MorvanePdfDocument* handle = engine->open(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &error);
  // The temporary with a null handle exists to reach take_error; its destructor has nothing to
  // close.
  if (handle == nullptr) return std::unexpected(PdfDocument(engine, nullptr).take_error(error));
  return PdfDocument(engine, handle);
}

std::expected<PdfDocument, std::string> PdfDocument::open(const PdfBackend& backend, std::string_view bytes,
                                                          PdfPageSpan span) {
  const MorvanePdfEngine* engine = &backend.engine();
  // The engine takes 32-bit signed numbers, so larger values are capped before the cast. Without
  // the cap, a count of 4294967296 would turn into 0; with it, the engine gets 2147483647.
  constexpr std::uint64_t kMost = std::numeric_limits<int32_t>::max();
  char* error = nullptr;
  MorvanePdfDocument* handle =
      engine->open_pages(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                         static_cast<int32_t>(std::min(span.first, kMost)), static_cast<int32_t>(std::min(span.count, kMost)),
                         &error);
  if (handle == nullptr) return std::unexpected(PdfDocument(engine, nullptr).take_error(error));
  return PdfDocument(engine, handle);
}

std::expected<PdfDocument, std::string> PdfDocument::create(const PdfBackend& backend) {
  const MorvanePdfEngine* engine = &backend.engine();
  char* error = nullptr;
  MorvanePdfDocument* handle = engine->create(&error);
  if (handle == nullptr) return std::unexpected(PdfDocument(engine, nullptr).take_error(error));
  return PdfDocument(engine, handle);
}

PdfDocument::~PdfDocument() {
  // A moved-from document has a null handle, so the handle is closed once, by its last owner.
  if (handle_ != nullptr) engine_->close(handle_);
}

std::uint32_t PdfDocument::page_count() const {
  const int32_t count = engine_->page_count(handle_);
  // A negative count becomes 0; cast directly, -1 would read as 4294967295 pages.
  return count > 0 ? static_cast<std::uint32_t>(count) : 0;
}

std::expected<MorvanePdfPageInfo, std::string> PdfDocument::page_info(std::uint32_t index) const {
  MorvanePdfPageInfo info{};
  char* error = nullptr;
  if (engine_->page_info(handle_, static_cast<int32_t>(index), &info, &error) == 0) {
    return std::unexpected(take_error(error));
  }
  return info;
}

std::string PdfDocument::raw_page_text(std::uint32_t index) const {
  char* text = nullptr;
  size_t size = 0;
  char* error = nullptr;
  // The message is released without being read, since the caller gets an empty string and cannot
  // tell a failure from a page without text.
  if (engine_->page_text(handle_, static_cast<int32_t>(index), &text, &size, &error) == 0) {
    // A page whose text cannot be extracted has none.
    if (error != nullptr) engine_->release(error);
    return {};
  }
  // Built from the reported size, so zero bytes inside the text survive. A null pointer gives an
  // empty string whatever the size says.
  std::string out(text != nullptr ? text : "", text != nullptr ? size : 0);
  if (text != nullptr) engine_->release(text);
  return out;
}

std::expected<std::string, std::string> PdfDocument::render(std::uint32_t index, std::uint32_t width,
                                                            std::uint32_t height, bool annotations) const {
  uint8_t* pixels = nullptr;
  char* error = nullptr;
  if (engine_->render(handle_, static_cast<int32_t>(index), static_cast<int32_t>(width), static_cast<int32_t>(height),
                      annotations ? MORVANE_PDF_RENDER_ANNOTATIONS : 0, &pixels, &error) == 0) {
    return std::unexpected(take_error(error));
  }
  // Widening width first keeps the product out of 32-bit arithmetic: 40000 by 40000 pixels need
  // 6400000000 bytes, more than 32 bits can count. The copy relies on rows without padding.
  std::string out(reinterpret_cast<const char*>(pixels), static_cast<std::size_t>(width) * height * 4);
  engine_->release(pixels);
  return out;
}

std::optional<std::string> PdfDocument::metadata(const char* name) const {
  char* text = engine_->metadata(handle_, name);
  // No value from the engine gives nullopt, which stays distinct from an entry whose text is
  // empty.
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  engine_->release(text);
  return out;
}

std::expected<void, std::string> PdfDocument::import_page(const PdfDocument& source, std::uint32_t index) {
  char* error = nullptr;
  // The index counts pages of the source. The call goes through this document's engine with both
  // handles, so both documents must come from the same engine.
  if (engine_->import_page(handle_, source.handle_, static_cast<int32_t>(index), &error) == 0) {
    return std::unexpected(take_error(error));
  }
  return {};
}

std::expected<void, std::string> PdfDocument::set_rotation(std::uint32_t index, int quarter_turns) {
  char* error = nullptr;
  // quarter_turns goes to the engine as given; it is not reduced to a range here.
  if (engine_->set_rotation(handle_, static_cast<int32_t>(index), quarter_turns, &error) == 0) {
    return std::unexpected(take_error(error));
  }
  return {};
}

std::expected<std::string, std::string> PdfDocument::save() const {
  uint8_t* bytes = nullptr;
  size_t size = 0;
  char* error = nullptr;
  if (engine_->save(handle_, &bytes, &size, &error) == 0) return std::unexpected(take_error(error));
  // The size comes from the engine because PDF data may contain zero bytes, at which a terminated
  // copy would stop.
  std::string out(reinterpret_cast<const char*>(bytes), size);
  engine_->release(bytes);
  return out;
}

}  // namespace morvane::documents::detail
