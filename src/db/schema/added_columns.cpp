#include "db/schema/added_columns.hpp"

#include <sqlite3.h>

#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <vector>

namespace morvane::db::schema {
namespace {

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The script cut after every ';' that completes a statement (triggers keep
// theirs whole); the last piece holds whatever follows.
std::vector<std::string> statements(std::string_view script) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] != ';') continue;
    std::string piece(script.substr(start, i + 1 - start));
    if (sqlite3_complete(piece.c_str()) == 0) continue;
    pieces.push_back(std::move(piece));
    start = i + 1;
  }
  pieces.emplace_back(script.substr(start));
  return pieces;
}

// Reads a statement's words and punctuation, skipping white space and
// comments; a quoted literal or name is one token.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  std::size_t at() const { return at_; }
  bool done() { return skip_space(), at_ >= text_.size(); }

  // The next token, or nothing at the end or in an unterminated comment.
  std::optional<std::string_view> next() {
    if (done()) return std::nullopt;
    const std::size_t start = at_;
    const char c = text_[at_];
    if (word_char(c)) {
      while (at_ < text_.size() && word_char(text_[at_])) ++at_;
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      ++at_;
      for (;;) {
        if (at_ >= text_.size()) return std::nullopt;
        if (text_[at_++] != close) continue;
        // A doubled quote stands for itself inside the literal.
        if (close != ']' && at_ < text_.size() && text_[at_] == close) {
          ++at_;
          continue;
        }
        break;
      }
    } else {
      ++at_;
    }
    return text_.substr(start, at_ - start);
  }

  bool next_is_word(std::string_view word) {
    auto token = next();
    return token && lower(*token) == lower(word);
  }

 private:
  void skip_space() {
    while (at_ < text_.size()) {
      if (std::isspace(static_cast<unsigned char>(text_[at_])) != 0) {
        ++at_;
      } else if (text_.substr(at_, 2) == "--") {
        const auto end = text_.find('\n', at_);
        at_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else if (text_.substr(at_, 2) == "/*") {
        const auto end = text_.find("*/", at_ + 2);
        at_ = end == std::string_view::npos ? text_.size() : end + 2;
      } else {
        break;
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

bool plain_name(std::string_view token) { return !token.empty() && word_char(token.front()); }

// "CREATE TABLE <name> (": the table's name, in lower case.
std::optional<std::string> created_table(std::string_view statement) {
  Cursor cursor(statement);
  if (!cursor.next_is_word("CREATE") || !cursor.next_is_word("TABLE")) return std::nullopt;
  auto name = cursor.next();
  if (!name || !plain_name(*name) || lower(*name) == "if") return std::nullopt;
  auto open = cursor.next();
  if (!open || *open != "(") return std::nullopt;
  return lower(*name);
}

std::optional<std::string> dropped_table(std::string_view statement) {
  Cursor cursor(statement);
  if (!cursor.next_is_word("DROP") || !cursor.next_is_word("TABLE")) return std::nullopt;
  auto name = cursor.next();
  if (!name || !plain_name(*name) || lower(*name) == "if") return std::nullopt;
  return lower(*name);
}

struct AddedColumn {
  std::string table;
  std::string definition;
};

// "ALTER TABLE <name> ADD COLUMN <definition>;" with a definition that holds
// no comment, which SQLite would keep or drop by rules of its own.
std::optional<AddedColumn> added_column(std::string_view statement) {
  Cursor cursor(statement);
  if (!cursor.next_is_word("ALTER") || !cursor.next_is_word("TABLE")) return std::nullopt;
  auto name = cursor.next();
  if (!name || !plain_name(*name)) return std::nullopt;
  if (!cursor.next_is_word("ADD") || !cursor.next_is_word("COLUMN")) return std::nullopt;
  if (cursor.done()) return std::nullopt;
  std::string_view definition = statement.substr(cursor.at());
  while (!definition.empty() && (definition.back() == ';' || std::isspace(static_cast<unsigned char>(definition.back())) != 0))
    definition.remove_suffix(1);
  if (definition.empty() || definition.find("--") != std::string_view::npos ||
      definition.find("/*") != std::string_view::npos) {
    return std::nullopt;
  }
  return AddedColumn{lower(*name), std::string(definition)};
}

// Where SQLite inserts an added column into a CREATE TABLE statement: at the
// comma before the first table constraint, or else at the closing
// parenthesis of the column list.
std::optional<std::size_t> insertion_point(std::string_view statement) {
  constexpr std::array<std::string_view, 5> kConstraintWords = {"constraint", "primary", "unique", "check", "foreign"};
  Cursor cursor(statement);
  while (auto token = cursor.next()) {
    if (*token == "(") break;
  }
  int depth = 1;
  while (auto token = cursor.next()) {
    if (*token == "(") {
      ++depth;
    } else if (*token == ")") {
      if (--depth == 0) return cursor.at() - 1;
    } else if (*token == "," && depth == 1) {
      const std::size_t comma = cursor.at() - 1;
      Cursor ahead = cursor;
      auto word = ahead.next();
      if (!word) return std::nullopt;
      for (auto constraint : kConstraintWords) {
        if (lower(*word) == constraint) return comma;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> altered_table(std::string_view statement) {
  Cursor cursor(statement);
  if (!cursor.next_is_word("ALTER") || !cursor.next_is_word("TABLE")) return std::nullopt;
  auto name = cursor.next();
  if (!name) return std::nullopt;
  return lower(*name);
}

bool starts_with_create(std::string_view statement) {
  Cursor cursor(statement);
  return cursor.next_is_word("CREATE");
}

}  // namespace

std::string fold_added_columns(std::string_view script) {
  std::vector<std::string> pieces = statements(script);
  // Tables still taking folded columns, each with its CREATE TABLE piece. A
  // table leaves once anything but another object's creation names it (rows
  // written before the column came would differ), or once one of its
  // changes cannot be folded (the columns would change order).
  std::map<std::string, std::size_t> created;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    if (auto table = created_table(piece)) {
      created[*table] = i;
    } else if (auto dropped = dropped_table(piece)) {
      created.erase(*dropped);
    } else if (auto altered = altered_table(piece)) {
      const auto creation = created.find(*altered);
      if (creation == created.end()) continue;
      auto added = added_column(piece);
      const auto at = added ? insertion_point(pieces[creation->second]) : std::nullopt;
      if (!at) {
        created.erase(creation);
        continue;
      }
      pieces[creation->second].insert(*at, ", " + added->definition);
      pieces[i] = "\n";
    } else if (!starts_with_create(piece)) {
      Cursor cursor(piece);
      while (auto token = cursor.next()) {
        if (plain_name(*token)) created.erase(lower(*token));
      }
    }
  }
  std::string folded;
  folded.reserve(script.size());
  for (const auto& piece : pieces) folded += piece;
  return folded;
}

}  // namespace morvane::db::schema
