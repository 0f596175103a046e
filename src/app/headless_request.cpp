#include "app/headless_request.hpp"

#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "utils/json/text_reader.hpp"

namespace morvane::app {

namespace {

// The characters of the line for the JSON reader; remembers how far the
// reader got, so that a key can be placed in the line.
class TrackedChars {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedChars() = default;
  TrackedChars(const char* at, const char** reached) : at_(at), reached_(reached) {}

  reference operator*() const { return *at_; }
  TrackedChars& operator++() {
    ++at_;
    if (reached_ != nullptr) *reached_ = at_;
    return *this;
  }
  TrackedChars operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackedChars& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char** reached_ = nullptr;
};

// What the values of a request hold in memory, roughly: the value itself
// (twice, for the slack of a growing array), a map node per member, the
// heap block of each string and container.
constexpr std::size_t kArrayItemBytes = 2 * sizeof(nlohmann::json);
constexpr std::size_t kMemberBytes = 96;
constexpr std::size_t kStringBytes = 48;
constexpr std::size_t kContainerBytes = 64;

bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Reader events of one request line. Builds the request's value (or, for the
// start of a line too long to hold, only looks for its id), finds repeated
// keys, keeps the text of the top-level "id" and stops at the memory budget.
class RequestReader {
 public:
  RequestReader(std::string_view line, const char* const* reached, bool build, std::size_t budget)
      : line_(line), reached_(reached), build_(build), budget_(budget) {}

  bool null() { return value(nullptr, false); }
  bool boolean(bool v) { return value(v, false); }
  bool number_integer(std::int64_t v) { return value(v, true); }
  bool number_unsigned(std::uint64_t v) { return value(v, true); }
  bool number_float(double v, const std::string&) { return value(v, true); }
  bool string(std::string& v) {
    if (!charge(kStringBytes + v.size())) return false;
    return value(build_ ? nlohmann::json(std::move(v)) : nlohmann::json(), false);
  }
  bool binary(nlohmann::json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(nlohmann::json::object()); }
  bool start_array(std::size_t) { return open(nlohmann::json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    const std::size_t key_end = reached();
    if (depth_ == 1 && name == "id") {
      ++id_members;
      id_key_end_ = key_end;
      id_value_next_ = true;
    }
    if (!build_) return true;
    if (!charge(kMemberBytes + name.size())) return false;
    auto& object = *stack_.back();
    if (duplicate.empty() && object.contains(name)) {
      duplicate = fmt::format("duplicate key `{}` at line 1 column {}", name, key_end);
    }
    member_ = &object[std::move(name)];
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    std::string_view text = error.what();
    // "[json.exception.parse_error.101] parse error at ...": the reader's own tag says nothing here.
    if (text.starts_with('[')) {
      const auto tag_end = text.find("] ");
      if (tag_end != std::string_view::npos) text.remove_prefix(tag_end + 2);
    }
    syntax_error = std::string(text);
    return false;
  }

  // The top-level id's text once read: "" until then.
  std::string id_text;
  int id_members = 0;
  // Why the line is no request, set by this reader (memory, depth) or by the
  // JSON reader (syntax_error).
  std::string failure;
  std::string syntax_error;
  std::string duplicate;
  nlohmann::json root;

 private:
  std::size_t reached() const { return static_cast<std::size_t>(*reached_ - line_.data()); }

  bool fail(std::string why) {
    failure = std::move(why);
    return false;
  }

  bool charge(std::size_t bytes) {
    if (!build_) return true;
    spent_ += bytes;
    if (spent_ <= budget_) return true;
    return fail(fmt::format("its values would take more than {} bytes of memory", budget_));
  }

  // The id's text is taken from the line, so that nothing the number
  // reader does to it (range, rounding, "-0") changes it.
  void note_id_value(bool is_number) {
    if (!id_value_next_) return;
    id_value_next_ = false;
    if (!is_number) return;
    std::size_t at = line_.find(':', id_key_end_) + 1;
    while (at < line_.size() && (line_[at] == ' ' || line_[at] == '\t' || line_[at] == '\r')) ++at;
    std::size_t end = at;
    while (end < line_.size() && is_number_char(line_[end])) ++end;
    // A number cut off by the end of a line's start is no id.
    if (end < line_.size()) id_text = std::string(line_.substr(at, end - at));
  }

  bool value(nlohmann::json v, bool is_number) {
    if (depth_ == 1) note_id_value(is_number);
    if (!build_) return true;
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    if (stack_.back()->is_array()) {
      if (!charge(kArrayItemBytes)) return false;
      stack_.back()->push_back(std::move(v));
    } else {
      *member_ = std::move(v);
    }
    return true;
  }

  bool open(nlohmann::json container) {
    if (depth_ == 1) note_id_value(false);
    if (++depth_ > static_cast<std::size_t>(json::max_nesting_depth)) {
      return fail(fmt::format("recursion limit exceeded at line 1 column {}", reached()));
    }
    if (!build_) return true;
    if (!charge(kContainerBytes)) return false;
    nlohmann::json* slot = nullptr;
    if (stack_.empty()) {
      root = std::move(container);
      slot = &root;
    } else if (stack_.back()->is_array()) {
      if (!charge(kArrayItemBytes)) return false;
      stack_.back()->push_back(std::move(container));
      slot = &stack_.back()->back();
    } else {
      *member_ = std::move(container);
      slot = member_;
    }
    stack_.push_back(slot);
    return true;
  }

  bool close() {
    --depth_;
    if (build_) stack_.pop_back();
    return true;
  }

  std::string_view line_;
  const char* const* reached_;
  bool build_;
  std::size_t budget_;
  std::size_t spent_ = 0;
  std::size_t depth_ = 0;
  std::vector<nlohmann::json*> stack_;
  nlohmann::json* member_ = nullptr;
  std::size_t id_key_end_ = 0;
  bool id_value_next_ = false;
};

// Runs the JSON reader over `line`; false when it stopped early.
bool read_line(std::string_view line, RequestReader& reader, const char** reached) {
  *reached = line.data();
  return nlohmann::json::sax_parse(TrackedChars(line.data(), reached), TrackedChars(line.data() + line.size(), nullptr),
                                   &reader);
}

std::unexpected<HeadlessRequestError> refuse(std::string id, std::string_view reason) {
  return std::unexpected(HeadlessRequestError{std::move(id), fmt::format("Invalid request: {}", reason)});
}

}  // namespace

std::expected<HeadlessRequest, HeadlessRequestError> parse_headless_request(std::string_view line) {
  const char* reached = nullptr;
  RequestReader reader(line, &reached, true, kParsedBytesPerLineByte * line.size() + kParsedBytesAllowance);
  const bool read = read_line(line, reader, &reached);
  const std::string id = reader.id_members == 1 && !reader.id_text.empty() ? reader.id_text : "null";
  if (!read) {
    // A request that is well-formed as far as it was read keeps its id.
    if (!reader.failure.empty()) return refuse(id, reader.failure);
    return refuse("null", reader.syntax_error);
  }
  if (!reader.duplicate.empty()) return refuse(id, reader.duplicate);
  nlohmann::json& parsed = reader.root;
  if (!parsed.is_object()) return refuse("null", "expected a JSON object");
  if (id == "null") return refuse("null", "`id` must be a number");

  auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string()) return refuse(id, "`cmd` must be a string");

  HeadlessRequest request;
  request.id = id;
  request.cmd = std::move(cmd->get_ref<std::string&>());
  if (auto args = parsed.find("args"); args != parsed.end() && !args->is_null()) {
    if (!args->is_object()) return refuse(id, "`args` must be an object");
    request.args = std::move(*args);
  }
  return request;
}

std::string read_headless_request_id(std::string_view start) {
  const char* reached = nullptr;
  RequestReader reader(start, &reached, false, 0);
  (void)read_line(start, reader, &reached);
  // Two "id" members make the id unknowable.
  return reader.id_members == 1 && !reader.id_text.empty() ? reader.id_text : "null";
}

}  // namespace morvane::app
