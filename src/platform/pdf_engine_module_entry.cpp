// The PDF engine module: poppler reads text and draws pages, qpdf reads the
// page structure and edits and saves documents. Loaded by the program at run
// time, so the program itself maps neither library until a PDF is used.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <qpdf/QPDFWriter.hh>

#include "platform/pdf_engine_abi.h"
#include "platform/pdf_page_tree.hpp"

// qpdf reads the streams from the bytes in place, also those of pages
// imported into another document, which keeps the source alive. The bytes
// are a copy of the engine's own, or the caller's when it keeps them.
struct ParsedPdf {
  // Declared before `qpdf`, so it is destroyed after the parser that reads from it.
  std::string copy;
  // Views either `copy` or the caller's buffer. Because it may point into this struct, the struct
  // is held by pointer and not moved.
  std::string_view bytes;
  bool in_place = false;
  QPDF qpdf;
};

struct MorvanePdfDocument {
  // Shared, because a document that imported pages from this one holds on to it through its own
  // `sources` after this one is closed.
  std::shared_ptr<ParsedPdf> parsed;
  std::vector<QPDFPageObjectHelper> pages;
  // Opened for a window of pages: the page objects as listed from the bytes,
  // parsed only when used. Empty once the library has walked the tree.
  std::vector<QPDFObjGen> listed;
  // Tells which list counts: `pages` when true, `listed` when false. Code that uses `pages`
  // directly has to call walk_pages first.
  bool walked = true;
  // A second parse of the same bytes by poppler, made on first use. It reads the bytes in place,
  // and its position after `parsed` means it is destroyed first.
  std::unique_ptr<poppler::document> drawn;
  std::vector<std::shared_ptr<ParsedPdf>> sources;
};

namespace {

constexpr const char* kUnreadable = "The PDF engine could not read the document.";
constexpr const char* kNotForImport = "The PDF engine cannot copy pages from a document opened for reading.";
// The braces are replaced by hand with the page number counted from 1.
constexpr const char* kNoSuchPage = "The PDF engine found no page {}.";
constexpr const char* kPageTooLarge = "PDF page {} was not read: its content decodes to more than 32 MB.";
// What one page's content may decode to: a few pages of dense drawing fit
// many times over, while a bomb of compressed zeros is cut off early.
constexpr std::size_t kMaxPageContentBytes = 32u << 20;

// Uses malloc because the caller gives the text back through `release`, which calls free. An empty
// text still gets a one-byte buffer; null means that memory ran out.
char* copy_text(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

void set_error(char** error, std::string_view text) {
  if (error != nullptr) *error = copy_text(text);
}

// Runs `body`, turning any exception into the error text and `failed`.
template <class Body, class Result>
Result guarded(char** error, Result failed, Body&& body) {
  // The callers are reached through a C interface, which an exception must not cross.
  try {
    return body();
  } catch (const std::exception& e) {
    set_error(error, e.what());
  } catch (...) {
    set_error(error, kUnreadable);
  }
  return failed;
}

void quiet(const std::string&, void*) {}

// Has to run again after a page is added, since `pages` is a snapshot of the tree.
void refresh_pages(MorvanePdfDocument& document) {
  document.pages = QPDFPageDocumentHelper(document.parsed->qpdf).getAllPages();
  document.listed.clear();
  document.walked = true;
}

std::size_t page_total(const MorvanePdfDocument& document) {
  return document.walked ? document.pages.size() : document.listed.size();
}

// The index must have passed valid_page, as neither list is range-checked here.
QPDFPageObjectHelper page_at(MorvanePdfDocument& document, int32_t index) {
  const auto at = static_cast<std::size_t>(index);
  if (document.walked) return document.pages[at];
  return QPDFPageObjectHelper(document.parsed->qpdf.getObject(document.listed[at]));
}

// Lists the pages from the bytes when the tree is plain, then parses the
// catalog, the inner nodes and the window's pages in the order the library's
// own walk would have: objects parsed later could otherwise meet a
// cross-reference table the library rebuilt in between. Any doubt, and the
// library walks the whole tree as for every other use.
void list_pages(MorvanePdfDocument& document, int32_t first, int32_t count) {
  QPDF& qpdf = document.parsed->qpdf;
  const std::string_view bytes = document.parsed->bytes;
  QPDFObjectHandle trailer = qpdf.getTrailer();
  QPDFObjectHandle root = trailer.getKey("/Root");
  // Offsets count from the header, so they index `bytes` directly only if the header comes first.
  // A warning may mean that the library has already repaired the file.
  const bool plain_file = bytes.starts_with("%PDF-") && qpdf.numWarnings() == 0 && !trailer.hasKey("/Encrypt") &&
                          root.isIndirect();
  std::optional<morvane::platform::PdfPageTree> tree;
  if (plain_file) {
    const auto xref = qpdf.getXRefTable();
    const auto offset_of = [&](morvane::platform::PdfObjectId id) -> std::optional<std::uint64_t> {
      const auto found = xref.find(QPDFObjGen(id.number, id.generation));
      // Type 1 is an object stored at a byte offset of its own; one packed inside an object stream
      // has none and cannot be located in the bytes.
      if (found == xref.end() || found->second.getType() != 1) return std::nullopt;
      return static_cast<std::uint64_t>(found->second.getOffset());
    };
    tree = morvane::platform::list_plain_page_tree(
        bytes, {root.getObjectID(), root.getGeneration()}, offset_of);
  }
  if (!tree) {
    refresh_pages(document);
    return;
  }
  const auto parse = [&](morvane::platform::PdfObjectId id) {
    // getObject alone only makes a handle. Asking for the type forces the parse, and the answer
    // itself is not needed.
    qpdf.getObject(QPDFObjGen(id.number, id.generation)).isDictionary();
  };
  for (const auto& node : tree->nodes) parse(node);
  const std::size_t total = tree->pages.size();
  // Clamped to the pages there are: with 10 pages, first 8 and count 5 give 8 to 10, so two pages
  // are parsed. A negative first counts as 0 and a negative count parses none.
  const std::size_t start = std::min(static_cast<std::size_t>(std::max(first, 0)), total);
  const std::size_t end = std::min(total, start + static_cast<std::size_t>(std::max(count, 0)));
  for (std::size_t at = start; at < end; ++at) parse(tree->pages[at]);
  document.listed.reserve(total);
  // All pages are listed, not just the window, so the page count is right and a page outside the
  // window can still be asked for.
  for (const auto& page : tree->pages) document.listed.emplace_back(page.number, page.generation);
  document.walked = false;
}

// Editing goes through the library's own page list.
void walk_pages(MorvanePdfDocument& document) {
  if (!document.walked) refresh_pages(document);
}

bool valid_page(const MorvanePdfDocument& document, int32_t index, char** error) {
  // The sign is tested before the cast, which would turn a negative index into a huge one.
  if (index >= 0 && static_cast<std::size_t>(index) < page_total(document)) return true;
  std::string text = kNoSuchPage;
  text.replace(text.find("{}"), 2, std::to_string(index + 1));
  set_error(error, text);
  return false;
}

int32_t rotation_degrees(QPDFPageObjectHelper& page) {
  // Looks up the parent nodes as well, since rotation can be inherited; false asks for the value
  // without copying it onto the page.
  QPDFObjectHandle rotate = page.getAttribute("/Rotate", false);
  if (!rotate.isInteger()) return 0;
  // The remainder keeps its sign, so -90 becomes 270 and 450 becomes 90, while 45 gives -1.
  long long value = rotate.getIntValue() % 360;
  if (value < 0) value += 360;
  return value % 90 == 0 ? static_cast<int32_t>(value) : -1;
}

// Derives from runtime_error so that `guarded` passes its text on to the caller.
struct PageTooLarge : std::runtime_error {
  explicit PageTooLarge(std::string text) : std::runtime_error(std::move(text)) {}
};

std::string page_too_large_text(int32_t index) {
  std::string text = kPageTooLarge;
  text.replace(text.find("{}"), 2, std::to_string(index + 1));
  return text;
}

// Takes a page's decoded content, keeping it when asked to, and stops the
// decoding once the page's limit is passed.
class BoundedContent : public Pipeline {
 public:
  BoundedContent(int32_t index, std::string* kept) : Pipeline("page contents", nullptr), index_(index), kept_(kept) {}
  void write(unsigned char const* data, size_t length) override {
    // Once over the limit, further data is swallowed without a throw, so a second attempt at the
    // same stream ends quietly and check() raises the error.
    if (exceeded_) return;
    // One object serves all streams of a page, so the total runs across them. Exactly 32 MB still
    // passes.
    seen_ += length;
    if (seen_ > kMaxPageContentBytes) {
      exceeded_ = true;
      if (kept_ != nullptr) kept_->clear();
      throw PageTooLarge(page_too_large_text(index_));
    }
    if (kept_ != nullptr) kept_->append(reinterpret_cast<const char*>(data), length);
  }
  // Called at the end of a stream; there is nothing to flush, and the count must carry on into the
  // next one.
  void finish() override {}
  // qpdf may catch the throw and offer the stream again undecoded.
  void check() const {
    if (exceeded_) throw PageTooLarge(page_too_large_text(index_));
  }

 private:
  int32_t index_;
  std::string* kept_;
  std::size_t seen_ = 0;
  bool exceeded_ = false;
};

// The page's content streams and the forms it draws, which the drawing and
// text engines decode too, within one limit for the page.
void check_page_content(QPDFPageObjectHelper& page, int32_t index, std::string* kept) {
  BoundedContent bounded(index, kept);
  // Stream by stream: qpdf's own page piping gathers all of them first.
  bool first = true;
  for (auto& stream : page.getObjectHandle().getPageContents()) {
    // Keeps the last token of one stream from running into the first of the next. The byte counts
    // towards the limit.
    if (!first) bounded.write(reinterpret_cast<const unsigned char*>("\n"), 1);
    first = false;
    stream.pipeStreamData(&bounded, 0, qpdf_dl_generalized, true);
    bounded.check();
  }
  // A caller that keeps the bytes wants the page's own content alone, as forms would be counted
  // wrongly among its top-level objects.
  if (kept != nullptr) return;
  QPDFObjectHandle resources = page.getAttribute("/Resources", false);
  QPDFObjectHandle xobjects = resources.isDictionary() ? resources.getKey("/XObject") : QPDFObjectHandle::newNull();
  if (!xobjects.isDictionary()) return;
  // Forms are measured by their name in the resources, whether the page draws them or not. Images
  // are passed over.
  for (auto& [name, xobject] : xobjects.ditems()) {
    if (!xobject.isStream()) continue;
    QPDFObjectHandle subtype = xobject.getDict().getKey("/Subtype");
    if (subtype.isName() && subtype.getName() == "/Form") xobject.pipeStreamData(&bounded, 0, qpdf_dl_generalized, true);
    bounded.check();
  }
}

// Counts the top-level objects of a page's content as a viewer builds them:
// one per text block, painted path, image, form and shading. Tokens only:
// building an object for every operand would cost more than the text.
struct ObjectCounts {
  // Images and paths are included in this total as well as in their own counts.
  uint32_t objects = 0;
  uint32_t images = 0;
  uint32_t paths = 0;
};

bool is_path_construction(std::string_view op) {
  return op == "m" || op == "l" || op == "c" || op == "v" || op == "y" || op == "h" || op == "re";
}

bool is_path_painting(std::string_view op) {
  return op == "S" || op == "s" || op == "f" || op == "F" || op == "f*" || op == "B" || op == "B*" || op == "b" ||
         op == "b*";
}

// `name` carries its leading slash, as the dictionary keys do. A name that leads to no image or
// form adds nothing.
void count_xobject(QPDFObjectHandle xobjects, const std::string& name, ObjectCounts& counts) {
  if (!xobjects.isDictionary()) return;
  QPDFObjectHandle xobject = xobjects.getKey(name);
  if (!xobject.isStream()) return;
  QPDFObjectHandle subtype = xobject.getDict().getKey("/Subtype");
  if (!subtype.isName()) return;
  if (subtype.getName() == "/Image") {
    ++counts.objects;
    ++counts.images;
  } else if (subtype.getName() == "/Form") {
    ++counts.objects;
  }
}

ObjectCounts count_objects(QPDFPageObjectHelper& page, int32_t index) {
  QPDFObjectHandle resources = page.getAttribute("/Resources", false);
  QPDFObjectHandle xobjects = resources.isDictionary() ? resources.getKey("/XObject") : QPDFObjectHandle::newNull();
  std::string bytes;
  // `bytes` has to be filled before the buffer below is built, because that buffer points into it
  // without copying.
  check_page_content(page, index, &bytes);
  Buffer content(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  auto input = std::make_shared<BufferInputSource>("page contents", &content);
  QPDFTokenizer tokenizer;
  // Makes the end of the content an ordinary token that ends the loop.
  tokenizer.allowEOF();
  ObjectCounts counts;
  bool path_open = false;
  std::string last_name;
  for (;;) {
    // The last argument returns a bad token instead of throwing, so damaged content keeps the
    // counts reached so far.
    const QPDFTokenizer::Token token = tokenizer.readToken(input, "page contents", true);
    const auto type = token.getType();
    if (type == QPDFTokenizer::tt_eof || type == QPDFTokenizer::tt_bad) break;
    if (type == QPDFTokenizer::tt_name) {
      // Kept until the next operator, which is how "/Im1 Do" finds its operand.
      last_name = token.getValue();
      continue;
    }
    if (type == QPDFTokenizer::tt_inline_image) {
      ++counts.objects;
      ++counts.images;
      continue;
    }
    if (type != QPDFTokenizer::tt_word) continue;
    const std::string& op = token.getValue();
    if (op == "ID") {
      // What follows is raw image data. This makes the tokenizer read it up to its end marker as
      // one token; otherwise stray bytes in it could pass for operators.
      tokenizer.expectInlineImage(input);
    } else if (op == "BT" || op == "sh") {
      ++counts.objects;
    } else if (is_path_construction(op)) {
      path_open = true;
    } else if (is_path_painting(op)) {
      // Painting counts once per path: "0 0 m 9 9 l S" adds one, and a second S right after it
      // adds none.
      if (path_open) {
        ++counts.objects;
        ++counts.paths;
      }
      path_open = false;
    } else if (op == "n") {
      // Ends a path without painting it, so a rectangle used only for clipping, as in "0 0 9 9 re
      // W n", is not counted.
      path_open = false;
    } else if (op == "Do" && !last_name.empty()) {
      count_xobject(xobjects, last_name, counts);
    }
    // Clearing after each operator keeps an earlier font or state name from being taken for the
    // operand of a later Do.
    last_name.clear();
  }
  return counts;
}

uint32_t link_count(QPDFPageObjectHelper& page) {
  // Read from the page object itself, since annotations are not inherited.
  QPDFObjectHandle annots = page.getObjectHandle().getKey("/Annots");
  if (!annots.isArray()) return 0;
  uint32_t links = 0;
  for (auto& annot : annots.aitems()) {
    if (!annot.isDictionary()) continue;
    QPDFObjectHandle subtype = annot.getKey("/Subtype");
    if (subtype.isName() && subtype.getName() == "/Link") ++links;
  }
  return links;
}

poppler::document* drawn(MorvanePdfDocument& document) {
  if (!document.drawn) {
    poppler::set_debug_error_function(quiet, nullptr);
    document.drawn.reset(poppler::document::load_from_raw_data(
        document.parsed->bytes.data(), static_cast<int>(document.parsed->bytes.size())));
    // A locked document needs a password. It is dropped here so that a later call does not find it
    // and take it for a usable one.
    if (!document.drawn || document.drawn->is_locked()) {
      document.drawn.reset();
      throw std::runtime_error(kUnreadable);
    }
  }
  return document.drawn.get();
}

// Without a window, a copy of the bytes and the library's walk of the tree.
MorvanePdfDocument* open_parsed(const uint8_t* data, size_t size, const int32_t* window, char** error) {
  return guarded(error, static_cast<MorvanePdfDocument*>(nullptr), [&] {
    auto document = std::make_unique<MorvanePdfDocument>();
    document->parsed = std::make_shared<ParsedPdf>();
    ParsedPdf& parsed = *document->parsed;
    if (window == nullptr) {
      parsed.copy.assign(reinterpret_cast<const char*>(data), size);
      // Set only after the copy is made, because the assignment may move the text.
      parsed.bytes = parsed.copy;
    } else {
      parsed.bytes = std::string_view(reinterpret_cast<const char*>(data), size);
      parsed.in_place = true;
    }
    // Stops the printing of warnings only; they are still counted, which list_pages relies on.
    parsed.qpdf.setSuppressWarnings(true);
    parsed.qpdf.processMemoryFile("document", parsed.bytes.data(), parsed.bytes.size());
    if (window != nullptr) {
      list_pages(*document, window[0], window[1]);
    } else {
      refresh_pages(*document);
    }
    // Ownership passes to the caller only here; a throw before this frees the half-built document.
    return document.release();
  });
}

MorvanePdfDocument* open_document(const uint8_t* data, size_t size, char** error) {
  return open_parsed(data, size, nullptr, error);
}

MorvanePdfDocument* open_pages(const uint8_t* data, size_t size, int32_t first, int32_t count, char** error) {
  // A non-null window selects reading in place, even when it covers all pages.
  const int32_t window[] = {first, count};
  return open_parsed(data, size, window, error);
}

MorvanePdfDocument* create_document(char** error) {
  return guarded(error, static_cast<MorvanePdfDocument*>(nullptr), [&] {
    // The defaults already fit a new document: marked as walked, with an empty page list.
    auto document = std::make_unique<MorvanePdfDocument>();
    document->parsed = std::make_shared<ParsedPdf>();
    document->parsed->qpdf.emptyPDF();
    return document.release();
  });
}

// Parsed data that another document imported from stays alive through that document's `sources`.
void close_document(MorvanePdfDocument* document) { delete document; }

int32_t page_count(MorvanePdfDocument* document) { return static_cast<int32_t>(page_total(*document)); }

int32_t page_info(MorvanePdfDocument* document, int32_t index, MorvanePdfPageInfo* info, char** error) {
  if (!valid_page(*document, index, error)) return 0;
  return guarded(error, int32_t{0}, [&] {
    QPDFPageObjectHelper page = page_at(*document, index);
    const auto box = page.getCropBox(false, false).getArrayAsRectangle();
    // A box may name its corners in either order, so the larger coordinate is found first and the
    // size comes out positive.
    float width = static_cast<float>(box.urx > box.llx ? box.urx - box.llx : box.llx - box.urx);
    float height = static_cast<float>(box.ury > box.lly ? box.ury - box.lly : box.lly - box.ury);
    const int32_t rotation = rotation_degrees(page);
    // A page of 612 x 792 points turned by 90 degrees is reported as 792 x 612. A rotation of -1
    // leaves the sides alone.
    if (rotation == 90 || rotation == 270) std::swap(width, height);
    const ObjectCounts counts = count_objects(page, index);
    *info = MorvanePdfPageInfo{width, height, rotation, counts.objects, counts.images, counts.paths, link_count(page)};
    return int32_t{1};
  });
}

int32_t page_text(MorvanePdfDocument* document, int32_t index, char** text, size_t* size, char** error) {
  if (!valid_page(*document, index, error)) return 0;
  return guarded(error, int32_t{0}, [&] {
    QPDFPageObjectHelper listed = page_at(*document, index);
    // Runs before poppler sees the page, because poppler would decode the same streams without
    // this limit.
    check_page_content(listed, index, nullptr);
    std::unique_ptr<poppler::page> page(drawn(*document)->create_page(index));
    std::string utf8;
    if (page) {
      // An empty rectangle stands for the whole page.
      const poppler::byte_array bytes = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      utf8.assign(bytes.begin(), bytes.end());
      // Each line comes with its own end; the page's last one has none.
      while (!utf8.empty() && (utf8.back() == '\n' || utf8.back() == '\f')) utf8.pop_back();
    }
    *text = copy_text(utf8);
    *size = utf8.size();
    return int32_t{1};
  });
}

int32_t render_page(MorvanePdfDocument* document, int32_t index, int32_t width, int32_t height, int32_t /*flags*/,
                    uint8_t** rgba, char** error) {
  if (!valid_page(*document, index, error)) return 0;
  return guarded(error, int32_t{0}, [&] {
    MorvanePdfPageInfo info{};
    // page_info has already set the error text, so the failure is passed on as it is.
    if (page_info(document, index, &info, error) == 0) return int32_t{0};
    QPDFPageObjectHelper listed = page_at(*document, index);
    check_page_content(listed, index, nullptr);
    std::unique_ptr<poppler::page> page(drawn(*document)->create_page(index));
    if (!page || info.width_points <= 0 || info.height_points <= 0) throw std::runtime_error(kUnreadable);
    poppler::page_renderer renderer;
    renderer.set_image_format(poppler::image::format_argb32);
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    renderer.set_paper_color(0xffffffffu);
    // A point is 1/72 inch, so 612 points drawn 1224 pixels wide need 144 dpi. Each axis has its
    // own value, and the picture stretches if the proportions differ.
    const double xres = 72.0 * width / info.width_points;
    const double yres = 72.0 * height / info.height_points;
    poppler::image image = renderer.render_page(page.get(), xres, yres, 0, 0, width, height);
    if (!image.is_valid() || image.width() != width || image.height() != height) {
      throw std::runtime_error("The PDF engine could not draw the page.");
    }
    // Widened before multiplying, since the product of two 32-bit sizes can overflow.
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // Allocated after the picture is checked: nothing from the copy loop on throws, so the raw
    // buffer needs no guard.
    auto* out = static_cast<uint8_t*>(std::malloc(pixels * 4));
    if (out == nullptr) throw std::bad_alloc();
    for (int32_t y = 0; y < height; ++y) {
      // Rows are found by the image's own stride, which may be wider than the pixels in them.
      const auto* row = reinterpret_cast<const uint32_t*>(image.const_data() + static_cast<std::ptrdiff_t>(y) * image.bytes_per_row());
      uint8_t* dst = out + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
      for (int32_t x = 0; x < width; ++x) {
        // Shifting the whole word gives the same result on either byte order: 0xff336699 is
        // written as 33 66 99 ff.
        const uint32_t argb = row[x];
        dst[x * 4 + 0] = static_cast<uint8_t>(argb >> 16);
        dst[x * 4 + 1] = static_cast<uint8_t>(argb >> 8);
        dst[x * 4 + 2] = static_cast<uint8_t>(argb);
        dst[x * 4 + 3] = static_cast<uint8_t>(argb >> 24);
      }
    }
    *rgba = out;
    return int32_t{1};
  });
}

char* metadata_text(MorvanePdfDocument* document, const char* name) {
  // No error text is passed on, so a failure looks to the caller like an absent entry.
  return guarded(nullptr, static_cast<char*>(nullptr), [&]() -> char* {
    QPDFObjectHandle info = document->parsed->qpdf.getTrailer().getKey("/Info");
    if (!info.isDictionary()) return nullptr;
    // Dictionary keys carry a slash, so "Title" is looked up as "/Title".
    QPDFObjectHandle entry = info.getKey(std::string("/") + name);
    if (!entry.isString()) return nullptr;
    return copy_text(entry.getUTF8Value());
  });
}

int32_t import_page(MorvanePdfDocument* target, MorvanePdfDocument* source, int32_t index, char** error) {
  if (!valid_page(*source, index, error)) return 0;
  // The target would keep reading bytes that only the caller keeps.
  if (source->parsed->in_place) {
    set_error(error, kNotForImport);
    return 0;
  }
  return guarded(error, int32_t{0}, [&] {
    // Both page lists must come from the library's walk: the source's is indexed below, and the
    // target's tree is about to change.
    walk_pages(*source);
    walk_pages(*target);
    // A page's inherited size, resources and rotation travel with it.
    source->parsed->qpdf.pushInheritedAttributesToPage();
    // False places the page after the existing ones instead of before them.
    QPDFPageDocumentHelper(target->parsed->qpdf).addPage(source->pages[static_cast<std::size_t>(index)], false);
    // Only the last source is compared, so a run of pages from one document is recorded once.
    // Alternating sources are recorded again, which just holds another reference.
    if (source->parsed != target->parsed && (target->sources.empty() || target->sources.back() != source->parsed)) {
      target->sources.push_back(source->parsed);
    }
    refresh_pages(*target);
    return int32_t{1};
  });
}

int32_t set_rotation(MorvanePdfDocument* document, int32_t index, int32_t quarter_turns, char** error) {
  if (!valid_page(*document, index, error)) return 0;
  return guarded(error, int32_t{0}, [&] {
    walk_pages(*document);
    // Set on the page itself, where it overrides an inherited value. Three turns give 270 and five
    // wrap round to 90.
    document->pages[static_cast<std::size_t>(index)].getObjectHandle().replaceKey(
        "/Rotate", QPDFObjectHandle::newInteger((quarter_turns % 4) * 90));
    return int32_t{1};
  });
}

int32_t save_document(MorvanePdfDocument* document, uint8_t** bytes, size_t* size, char** error) {
  return guarded(error, int32_t{0}, [&] {
    // Makes a document opened for a window go through the full page walk before it is written.
    walk_pages(*document);
    QPDFWriter writer(document->parsed->qpdf);
    writer.setOutputMemory();
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    // malloc may return null for a size of 0, which the next line would take for a lack of memory,
    // so at least one byte is asked for.
    auto* out = static_cast<uint8_t*>(std::malloc(buffer->getSize() == 0 ? 1 : buffer->getSize()));
    if (out == nullptr) throw std::bad_alloc();
    std::memcpy(out, buffer->getBuffer(), buffer->getSize());
    *bytes = out;
    *size = buffer->getSize();
    return int32_t{1};
  });
}

// Must stay the counterpart of the malloc calls that create texts, pictures and saved bytes.
void release(void* memory) { std::free(memory); }

// The entries are matched by position, so their order must follow the struct in the header.
constexpr MorvanePdfEngine kEngine{
    MORVANE_PDF_ENGINE_ABI, open_document, create_document, close_document, page_count, page_info, page_text,
    render_page,            metadata_text, import_page,     set_rotation,   save_document, release,
    open_pages,
};

}  // namespace

// The C linkage keeps the name unmangled and the attribute exports it, so that the entry can be
// looked up by name at run time. The table is static and is not to be released.
extern "C" __attribute__((visibility("default"))) const MorvanePdfEngine* morvane_pdf_engine(void) { return &kEngine; }
