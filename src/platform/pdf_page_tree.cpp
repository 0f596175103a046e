/*
 * Reads a PDF's catalog and page tree directly from the file's bytes and returns the pages in
 * order, or nothing at the first doubt. The entry function reads the catalog, follows its Pages
 * reference to the top node, then descends through the kids. For each object the walk looks up an
 * offset and has a fresh reader parse one dictionary, pulling tokens from a lexer over the same
 * bytes. Failure travels up as an empty result, so a partly filled tree is not returned. Tokens
 * and entry types are views into the input, which must stay alive during the walk.
 */
#include "platform/pdf_page_tree.hpp"

#include <array>
#include <set>
#include <utility>

namespace morvane::platform {

namespace {

// A strict subset of the PDF syntax: whatever falls outside it (comments,
// escaped names, braces, unknown words, stray delimiters) is `unsure`, and
// the tree is left to the library, whose reading of it could differ.
enum class Kind { integer, real, name, string, keyword, dict_open, dict_close, array_open, array_close, unsure };

// The default value also stands for the end of input, so a loop that reads up to a closing bracket
// fails on truncated bytes instead of spinning.
struct Token {
  Kind kind = Kind::unsure;
  std::string_view text;  // a name without its slash; a number or keyword as written
};

bool is_space(char c) { return c == '\0' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool is_delimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}

// Bytes from 0x80 up fail whether char is signed or not: as signed values they are negative and
// fall below the space.
bool is_regular(char c) { return c > ' ' && c < 0x7f && !is_delimiter(c); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The word must not be empty. -12 is an integer, 4. and -.5 are reals, while 1.2.3, 12a and a lone
// minus are unsure.
Kind word_kind(std::string_view word) {
  std::size_t at = word.front() == '-' ? 1 : 0;
  std::size_t digits = 0;
  std::size_t dots = 0;
  for (std::size_t i = at; i < word.size(); ++i) {
    if (is_digit(word[i])) {
      ++digits;
    } else if (word[i] == '.') {
      ++dots;
    } else {
      digits = 0;
      break;
    }
  }
  // With nine digits at most, the largest value, 999999999, fits 32 bits. A longer run is unsure
  // even when it is only padded with zeros.
  if (digits > 0 && dots == 0 && word.size() - at <= 9) return Kind::integer;
  if (digits > 0 && dots == 1) return Kind::real;
  if (word == "true" || word == "false" || word == "null" || word == "R" || word == "obj" || word == "endobj") {
    return Kind::keyword;
  }
  return Kind::unsure;
}

class Lexer {
 public:
  Lexer(std::string_view bytes, std::size_t at) : bytes_(bytes), at_(at) {}

  Token next() {
    while (at_ < bytes_.size() && is_space(bytes_[at_])) ++at_;
    if (at_ >= bytes_.size()) return {};
    const std::size_t start = at_;
    const char c = bytes_[at_++];
    switch (c) {
      case '/': {
        while (at_ < bytes_.size() && is_regular(bytes_[at_]) && bytes_[at_] != '#') ++at_;
        // A name needs at least one character and must end at a space, a delimiter or the end of
        // the bytes. /Type/Pages gives two names, while /A#42 stops at the # and is unsure.
        if (at_ == start + 1 || (at_ < bytes_.size() && !is_space(bytes_[at_]) && !is_delimiter(bytes_[at_]))) return {};
        return {Kind::name, bytes_.substr(start + 1, at_ - start - 1)};
      }
      case '(': return literal_string(start);
      case '<':
        if (at_ < bytes_.size() && bytes_[at_] == '<') {
          ++at_;
          return {Kind::dict_open, bytes_.substr(start, 2)};
        }
        while (at_ < bytes_.size() && (is_hex(bytes_[at_]) || is_space(bytes_[at_]))) ++at_;
        if (at_ >= bytes_.size() || bytes_[at_] != '>') return {};
        ++at_;
        return {Kind::string, bytes_.substr(start, at_ - start)};
      case '>':
        if (at_ >= bytes_.size() || bytes_[at_] != '>') return {};
        ++at_;
        return {Kind::dict_close, bytes_.substr(start, 2)};
      case '[': return {Kind::array_open, bytes_.substr(start, 1)};
      case ']': return {Kind::array_close, bytes_.substr(start, 1)};
      default: break;
    }
    if (!is_regular(c)) return {};
    while (at_ < bytes_.size() && is_regular(bytes_[at_])) ++at_;
    if (at_ < bytes_.size() && !is_space(bytes_[at_]) && !is_delimiter(bytes_[at_])) return {};
    const std::string_view word = bytes_.substr(start, at_ - start);
    return {word_kind(word), word};
  }

 private:
  // The opening parenthesis is already consumed, hence depth 1. For (a(b)c) the depth goes 1, 2,
  // 1, 0 and the token ends at the last parenthesis; running out of bytes first gives unsure.
  Token literal_string(std::size_t start) {
    int depth = 1;
    while (at_ < bytes_.size()) {
      const char c = bytes_[at_++];
      if (c == '\\') {
        // Whatever follows a backslash is never a parenthesis of the string.
        if (at_ < bytes_.size()) ++at_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        return {Kind::string, bytes_.substr(start, at_ - start)};
      }
    }
    return {};
  }

  std::string_view bytes_;
  std::size_t at_;
};

// Expects text that word_kind called an integer: an optional minus and up to nine digits, so
// neither the sum nor the cast can overflow.
std::int32_t to_int(std::string_view digits) {
  std::int64_t value = 0;
  bool negative = !digits.empty() && digits.front() == '-';
  for (char c : digits.substr(negative ? 1 : 0)) value = value * 10 + (c - '0');
  return static_cast<std::int32_t>(negative ? -value : value);
}

// What the walk needs of one dictionary: its top-level keys that steer it.
struct Entries {
  // Kept apart from the list because an empty Kids array still marks an inner node.
  bool has_kids = false;
  bool has_parent = false;
  bool has_pages = false;
  std::optional<std::string_view> type;
  std::vector<PdfObjectId> kids;
  std::optional<PdfObjectId> pages;
};

class ObjectReader {
 public:
  explicit ObjectReader(Lexer lexer) : lexer_(lexer) {}

  // `N G obj << ... >> endobj`, nothing else.
  std::optional<Entries> dictionary_object(PdfObjectId id) {
    const Token number = take();
    const Token generation = take();
    // An offset counts only if the object found there bears the requested number and generation.
    if (number.kind != Kind::integer || generation.kind != Kind::integer || to_int(number.text) != id.number ||
        to_int(generation.text) != id.generation || !keyword(take(), "obj") || take().kind != Kind::dict_open) {
      return std::nullopt;
    }
    Entries entries;
    for (;;) {
      const Token key = take();
      if (key.kind == Kind::dict_close) break;
      if (key.kind != Kind::name) return std::nullopt;
      if (key.text == "Kids") {
        // A second Kids, Type or Pages key is refused, since it leaves open which value counts.
        if (entries.has_kids || !reference_array(entries.kids)) return std::nullopt;
        entries.has_kids = true;
      } else if (key.text == "Type") {
        const Token value = take();
        if (entries.type || value.kind != Kind::name) return std::nullopt;
        entries.type = value.text;
      } else if (key.text == "Pages") {
        if (entries.has_pages) return std::nullopt;
        entries.has_pages = true;
        entries.pages = reference();
        if (!entries.pages) return std::nullopt;
      } else {
        if (key.text == "Parent") entries.has_parent = true;
        if (!skip_value(take(), 0)) return std::nullopt;
      }
    }
    // The word stream is unsure to the lexer, so an object with a stream after its dictionary is
    // refused here.
    if (!keyword(take(), "endobj")) return std::nullopt;
    return entries;
  }

 private:
  static constexpr int kMaxDepth = 32;

  Token take() {
    if (ahead_ > 0) {
      Token token = lookahead_[0];
      lookahead_[0] = lookahead_[1];
      --ahead_;
      return token;
    }
    return lexer_.next();
  }

  const Token& peek(std::size_t index) {
    while (ahead_ <= index) lookahead_[ahead_++] = lexer_.next();
    return lookahead_[index];
  }

  static bool keyword(const Token& token, std::string_view word) {
    return token.kind == Kind::keyword && token.text == word;
  }

  // After an integer: whether it and the next two tokens make `N G R`.
  bool reference_follows() { return peek(0).kind == Kind::integer && keyword(peek(1), "R"); }

  static bool valid_reference(std::int32_t number, std::int32_t generation) { return number > 0 && generation >= 0; }

  std::optional<PdfObjectId> reference() {
    const Token number = take();
    if (number.kind != Kind::integer || !reference_follows()) return std::nullopt;
    // Braced initializers are evaluated left to right, so this takes the generation that the
    // lookahead has queued; the next take drops the R.
    const PdfObjectId id{to_int(number.text), to_int(take().text)};
    take();
    if (!valid_reference(id.number, id.generation)) return std::nullopt;
    return id;
  }

  bool reference_array(std::vector<PdfObjectId>& out) {
    if (take().kind != Kind::array_open) return false;
    for (;;) {
      if (peek(0).kind == Kind::array_close) {
        take();
        return true;
      }
      auto id = reference();
      if (!id) return false;
      out.push_back(*id);
    }
  }

  // Consumes one whole value whose first token is already taken, and returns false on anything
  // malformed or unknown. The limit keeps the recursion bounded: containers at depth 0 to 31 are
  // read, and one nested inside the 32nd is refused.
  bool skip_value(const Token& token, int depth) {
    switch (token.kind) {
      case Kind::integer:
        if (reference_follows()) {
          const std::int32_t generation = to_int(take().text);
          take();
          return valid_reference(to_int(token.text), generation);
        }
        return true;
      case Kind::real:
      case Kind::name:
      case Kind::string: return true;
      case Kind::keyword: return token.text == "true" || token.text == "false" || token.text == "null";
      case Kind::array_open:
        if (depth >= kMaxDepth) return false;
        for (;;) {
          const Token item = take();
          if (item.kind == Kind::array_close) return true;
          if (!skip_value(item, depth + 1)) return false;
        }
      case Kind::dict_open:
        if (depth >= kMaxDepth) return false;
        for (;;) {
          const Token key = take();
          if (key.kind == Kind::dict_close) return true;
          if (key.kind != Kind::name || !skip_value(take(), depth + 1)) return false;
        }
      default: return false;
    }
  }

  Lexer lexer_;
  // Two tokens are enough to tell a reference from a plain integer. In [1 2 3] the 1 is followed
  // by 2 and 3, not by R, so both stay queued and are taken next as ordinary values.
  std::array<Token, 2> lookahead_{};
  std::size_t ahead_ = 0;
};

class TreeWalk {
 public:
  TreeWalk(std::string_view bytes, const PdfObjectOffset& offset_of) : bytes_(bytes), offset_of_(offset_of) {}

  std::optional<Entries> read(PdfObjectId id) {
    // Recorded before parsing, so a kid that points back to an ancestor or is shared by two nodes
    // is refused at its second visit, and a cycle ends.
    if (!reached_.insert({id.number, id.generation}).second) return std::nullopt;
    const auto offset = offset_of_(id);
    if (!offset || *offset == 0 || *offset >= bytes_.size()) return std::nullopt;
    return ObjectReader(Lexer(bytes_, static_cast<std::size_t>(*offset))).dictionary_object(id);
  }

  // Goes depth-first in kid order. If the top node lists 3 and 4, and 3 is an inner node with kids
  // 5 and 6, nodes gains 3 and pages becomes 5, 6, 4. On failure the tree is left partly filled
  // and must be dropped.
  bool walk(const Entries& node, PdfPageTree& tree) {
    for (const PdfObjectId kid : node.kids) {
      auto entries = read(kid);
      if (!entries) return false;
      if (entries->has_kids) {
        // A missing Type also compares unequal, so an untyped node is refused.
        if (entries->type != "Pages") return false;
        tree.nodes.push_back(kid);
        if (!walk(*entries, tree)) return false;
      } else {
        if (entries->type != "Page") return false;
        tree.pages.push_back(kid);
      }
    }
    return true;
  }

 private:
  std::string_view bytes_;
  // Held by reference, so the lookup must outlive the walk.
  const PdfObjectOffset& offset_of_;
  std::set<std::pair<std::int32_t, std::int32_t>> reached_;
};

}  // namespace

std::optional<PdfPageTree> list_plain_page_tree(std::string_view bytes, PdfObjectId catalog,
                                                const PdfObjectOffset& offset_of) {
  TreeWalk walk(bytes, offset_of);
  const auto root = walk.read(catalog);
  if (!root || !root->pages) return std::nullopt;
  const auto top = walk.read(*root->pages);
  // A top node that has a Parent may be just a branch of a larger tree, so it is refused.
  if (!top || top->has_parent || !top->has_kids || top->type != "Pages") return std::nullopt;
  PdfPageTree tree;
  tree.nodes = {catalog, *root->pages};
  if (!walk.walk(*top, tree)) return std::nullopt;
  return tree;
}

}  // namespace morvane::platform
