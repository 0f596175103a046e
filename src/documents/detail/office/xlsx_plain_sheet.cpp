/*
 * Reads a worksheet's cells straight from its text and gives up at the first thing it does not
 * recognise. scan_plain_sheet_cells finds the first <sheetData>, lets Scanner walk the rows and
 * cells from there, and then has expat check what stands around them. Scanner holds one position
 * that moves only forward, and its attributes are views into the text, replaced at the next
 * element. Values go through xlsx_cell_value, which the expat reader uses too, so both readers
 * give a cell the same meaning.
 */
#include "documents/detail/office/xlsx_plain_sheet.hpp"

#include <expat.h>

#include <array>
#include <cstring>
#include <memory>
#include <type_traits>

#include "documents/detail/office/xlsx_sheet_stream.hpp"

namespace morvane::documents::detail {

namespace {

constexpr std::string_view kOpen = "<sheetData>";
constexpr std::string_view kClose = "</sheetData>";
constexpr std::size_t npos = std::string_view::npos;

// Whether the part around the sheet data is well formed with sheetData
// right under the root: the full parser reads the part with the sheet data
// left out. Comments, sections and instructions are declined, as they could
// hide a sheetData from the search for it.
bool frame_is_plain(std::string_view head, std::string_view tail) {
  // The search in head starts at 1 so that an XML declaration at the very first byte is let
  // through.
  if (head.find("<!") != npos || head.find("<?", 1) != npos || tail.find("<!") != npos || tail.find("<?") != npos ||
      head.find("sheetData") != npos || tail.find("sheetData") != npos)
    return false;
  // An empty sheetData pair stands in for the scanned rows, so expat's work depends on the size of
  // the surroundings and not on the number of cells.
  std::string frame;
  frame.reserve(head.size() + tail.size() + kOpen.size() + kClose.size());
  frame.append(head).append(kOpen).append(kClose).append(tail);
  struct Depths {
    int depth = 0;
    int sheet_data = 0;
    int seen = 0;
  } depths;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                                       &XML_ParserFree);
  if (!parser) return false;
  XML_SetUserData(parser.get(), &depths);
  XML_SetElementHandler(
      parser.get(),
      [](void* data, const XML_Char* name, const XML_Char**) {
        auto& d = *static_cast<Depths*>(data);
        ++d.depth;
        std::string_view local = name;
        if (const std::size_t colon = local.find(':'); colon != npos) local.remove_prefix(colon + 1);
        if (local == "sheetData") {
          ++d.seen;
          d.sheet_data = d.depth;
        }
      },
      [](void* data, const XML_Char*) { --static_cast<Depths*>(data)->depth; });
  // A depth of 2 means a direct child of the root, which is the place where the streaming reader
  // looks for sheetData as well.
  return XML_Parse(parser.get(), frame.data(), static_cast<int>(frame.size()), XML_TRUE) == XML_STATUS_OK &&
         depths.seen == 1 && depths.sheet_data == 2;
}

struct Attribute {
  std::string_view name, value;
};

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

// Reads an unsigned decimal of at most `most` digits. The callers pass 15 and 9, which keeps the
// sum far below the 64-bit limit, so no overflow check is needed. A sign, a space or an empty text
// is refused.
bool digits(std::string_view text, std::size_t most, std::uint64_t& value) {
  if (text.empty() || text.size() > most) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

class Scanner {
 public:
  Scanner(std::string_view xml, std::size_t at, const std::vector<std::string>& strings,
          const std::vector<DateFormat>& styles, const PlainCellVisitor& visit)
      : xml_(xml), at_(at), strings_(strings), styles_(styles), visit_(visit) {}

  // The rows up to and past </sheetData>; where the rest of the part begins.
  bool rows(std::size_t& end) {
    // Rows without an r attribute are numbered from the row before them, starting at 0. After
    // r="5" the row index is 4 and next_row is 5, so an unnumbered row that follows becomes the
    // sixth.
    std::uint64_t next_row = 0;
    while (!take(kClose)) {
      // A longer name such as "<rows" also passes here, but attributes then finds neither a space
      // nor the end of the tag and declines.
      if (!take("<row")) return false;
      bool empty = false;
      if (!attributes(empty)) return false;
      std::uint64_t row = next_row;
      if (const Attribute* r = find("r")) {
        if (!digits(r->value, 15, row) || row == 0) return false;
        --row;
      }
      next_row = row + 1;
      // A row written as <row .../> has no closing tag, so cells must not be called for it: it
      // would run on in search of </row>.
      if (!empty && !cells(row)) return false;
    }
    end = at_;
    return true;
  }

 private:
  bool take(std::string_view text) {
    // at_ never passes the end of xml_, so the subtraction cannot wrap. The position moves only on
    // a match, which lets callers try one tag after another.
    if (xml_.size() - at_ < text.size() || std::memcmp(xml_.data() + at_, text.data(), text.size()) != 0) return false;
    at_ += text.size();
    return true;
  }

  // An element's attributes up to ">" or "/>"; single spaces between them,
  // plain names without prefix, each once, printable values without
  // references.
  bool attributes(bool& empty) {
    count_ = 0;
    for (;;) {
      if (at_ >= xml_.size()) return false;
      if (xml_[at_] == '>') {
        ++at_;
        empty = false;
        return true;
      }
      if (take("/>")) {
        empty = true;
        return true;
      }
      if (!take(" ") || at_ >= xml_.size() || !name_start(xml_[at_])) return false;
      const std::size_t from = at_;
      while (at_ < xml_.size() && name_char(xml_[at_])) ++at_;
      const std::string_view name = xml_.substr(from, at_ - from);
      if (!take("=\"")) return false;
      const std::size_t value_from = at_;
      while (at_ < xml_.size() && xml_[at_] != '"') {
        const char c = xml_[at_];
        // Bytes above 0x7E are refused whether char is signed or not: as negative values they fall
        // under 0x20, as positive ones they exceed 0x7E.
        if (c < 0x20 || c > 0x7E || c == '<' || c == '&') return false;
        ++at_;
      }
      // A repeated name is declined because it is not well-formed XML, and a ninth attribute
      // because the array holds eight.
      if (!take("\"") || find(name) != nullptr || count_ == attributes_.size()) return false;
      attributes_[count_++] = {name, xml_.substr(value_from, at_ - 1 - value_from)};
    }
  }

  const Attribute* find(std::string_view name) const {
    for (std::size_t i = 0; i < count_; ++i) {
      if (attributes_[i].name == name) return &attributes_[i];
    }
    return nullptr;
  }

  // Character data up to the next tag: printable ASCII, tabs and line feeds,
  // no references and no ">" (which could close a "]]").
  bool text(std::string_view& out) {
    const std::size_t from = at_;
    while (at_ < xml_.size() && xml_[at_] != '<') {
      const char c = xml_[at_];
      if ((c < 0x20 && c != '\t' && c != '\n') || c > 0x7E || c == '&' || c == '>') return false;
      ++at_;
    }
    out = xml_.substr(from, at_ - from);
    // Text that runs to the end of the input has no closing tag after it, so it is a failure.
    return at_ < xml_.size();
  }

  bool cells(std::uint64_t row) {
    std::uint64_t next_column = 0;
    while (!take("</row>")) {
      if (!take("<c")) return false;
      bool empty = false;
      if (!attributes(empty)) return false;
      std::uint64_t cell_row = row, cell_column = next_column;
      // A reference replaces both the row and the column counted so far; one that does not parse
      // declines the part. After "C5" next_column is 3, so a following cell without a reference
      // lands in column D.
      if (const Attribute* r = find("r"); r != nullptr && !parse_cell_reference(r->value, cell_row, cell_column))
        return false;
      next_column = cell_column + 1;
      const Attribute* t = find("t");
      const std::string_view type = t != nullptr ? t->value : "n";
      std::uint64_t style = 0;
      if (const Attribute* s = find("s"); s != nullptr && !digits(s->value, 9, style)) return false;
      std::string_view value, formula, inline_text;
      bool has_value = false, has_formula = false, has_inline = false;
      // The children f, v and is may come in any order but at most once each; a second one falls
      // through to the refusal. An empty <c/> skips the loop, as it has no closing tag to take.
      while (!empty && !take("</c>")) {
        if (!has_formula && take("<f>")) {
          if (!text(formula) || !take("</f>")) return false;
          has_formula = true;
        } else if (!has_value && take("<v>")) {
          if (!text(value) || !take("</v>")) return false;
          has_value = true;
        } else if (!has_inline && take("<is><t>")) {
          if (!text(inline_text) || !take("</t></is>")) return false;
          has_inline = true;
        } else {
          return false;
        }
      }
      // This must come before xlsx_cell_value, which looks at the formula to decide whether a cell
      // without a value is kept. Assigning an empty view also clears the formula left by the
      // previous cell in the reused cell_.
      cell_.formula.assign(formula);
      // A false from xlsx_cell_value only means there is nothing to report, and the scan goes on;
      // a false from the visitor ends it.
      if (xlsx_cell_value(type, style, has_value, value, inline_text, strings_, styles_, cell_) &&
          !visit_(cell_row, cell_column, cell_))
        return false;
    }
    return true;
  }

  std::string_view xml_;
  std::size_t at_;
  const std::vector<std::string>& strings_;
  const std::vector<DateFormat>& styles_;
  const PlainCellVisitor& visit_;
  std::array<Attribute, 8> attributes_{};
  std::size_t count_ = 0;
  WorkbookCell cell_;
};

}  // namespace

bool scan_plain_sheet_cells(std::string_view xml, const std::vector<std::string>& strings,
                            const std::vector<DateFormat>& styles, const PlainCellVisitor& visit) {
  const std::size_t open = xml.find(kOpen);
  if (open == npos) return false;
  Scanner scanner(xml, open + kOpen.size(), strings, styles, visit);
  std::size_t end = 0;
  // The rows are scanned first because only they show where the tail begins. The visitor has
  // therefore seen cells before the frame is checked, and a caller must drop them when the result
  // is false.
  return scanner.rows(end) && frame_is_plain(xml.substr(0, open), xml.substr(end));
}

}  // namespace morvane::documents::detail
