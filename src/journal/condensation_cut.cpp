#include "journal/condensation_cut.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "journal/codecs.hpp"
#include "utils/utf8.hpp"

namespace morvane::journal {
namespace {

struct Text {
  nlohmann::json* value;
  // The object holding it and its member name, for the next window.
  const nlohmann::json* parent;
  std::string_view name;
};

void collect(nlohmann::json& value, const nlohmann::json* parent, std::string_view name, std::vector<Text>& out) {
  if (value.is_string()) {
    out.push_back({&value, parent, name});
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items()) collect(member, &value, key, out);
  } else if (value.is_array()) {
    for (auto& item : value) collect(item, &value, {}, out);
  }
}

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number_integer() || found->get<std::int64_t>() < 0) return std::nullopt;
  return found->get<std::uint64_t>();
}

// Where a tool that pages its own output goes on for the part left out: a
// document extract from the first character cut, PDF pages from the page
// whose text was cut.
std::string next_window(const Text& text, std::string_view head) {
  if (text.parent == nullptr || !text.parent->is_object() || text.name != "text") return {};
  if (auto offset = unsigned_member(*text.parent, "offsetCharacters"); offset && text.parent->contains("hasMore")) {
    return fmt::format(" (read them with offsetCharacters {})", *offset + count_scalars(head));
  }
  if (auto page = unsigned_member(*text.parent, "pageNumber"); page && *page > 0) {
    return fmt::format(" (read them with offsetPages {} and a smaller limitPages)", *page - 1);
  }
  return {};
}

std::size_t char_start(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

std::string cut_text(const Text& text, std::size_t keep) {
  const std::string& whole = text.value->get_ref<const std::string&>();
  const std::size_t head = char_start(whole, keep / 2);
  const std::size_t tail = char_start(whole, whole.size() - (keep - keep / 2));
  const std::string_view kept_head = std::string_view(whole).substr(0, head);
  return fmt::format("{}{}{}", kept_head,
                     fmt::format(fmt::runtime(condensation_cut_note), grouped_digits(tail - head),
                                 grouped_digits(whole.size()), next_window(text, kept_head)),
                     std::string_view(whole).substr(tail));
}

// What a cut's note takes, at most, beside what it keeps.
constexpr std::size_t kNoteRoom = 256;

// Cuts the longest texts to a common length so that together they shed
// about `excess` bytes; a text is cut only where its note makes it shorter.
void cut_texts(nlohmann::json& copy, std::size_t excess) {
  std::vector<Text> texts;
  collect(copy, nullptr, {}, texts);
  std::vector<std::size_t> sizes;
  for (const Text& text : texts) sizes.push_back(text.value->get_ref<const std::string&>().size());
  std::ranges::sort(sizes, std::greater<>());
  // The largest cap on each text's length that takes off enough, each cut
  // text keeping that many bytes and its note. When no cap does, the texts
  // longer than two notes are cut to one note's length: lists come next.
  std::size_t cap = kNoteRoom;
  std::size_t longer_total = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    longer_total += sizes[i];
    const std::size_t next = i + 1 < sizes.size() ? sizes[i + 1] : 0;
    if (longer_total >= excess + (i + 1) * (next + kNoteRoom)) {
      cap = (longer_total - excess) / (i + 1) - kNoteRoom;
      break;
    }
  }
  for (const Text& text : texts) {
    if (text.value->get_ref<const std::string&>().size() > cap + kNoteRoom) *text.value = cut_text(text, cap);
  }
}

bool is_list_note(const nlohmann::json& item) {
  return item.is_string() && item.get_ref<const std::string&>().starts_with(condensation_list_note_start);
}

struct List {
  nlohmann::json* value;
  std::size_t bytes;
};

// The compact size of `value`, in one walk, recording the lists of three
// items or more not cut yet with their own sizes.
std::size_t collect_lists(nlohmann::json& value, std::vector<List>& out) {
  std::size_t size = 2;
  if (value.is_array()) {
    for (auto& item : value) size += collect_lists(item, out) + 1;
    if (value.size() >= 3 && std::ranges::none_of(value, is_list_note)) out.push_back({&value, size});
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items()) size += nlohmann::json(key).dump().size() + 2 + collect_lists(member, out);
  } else {
    size = value.dump().size();
  }
  return size;
}

// Keeps the head and tail items of `list` that leave out at least `shed`
// bytes, a note in their place; false when that would leave out nothing.
bool cut_list(nlohmann::json& list, std::size_t shed) {
  std::vector<std::size_t> sizes;
  std::size_t total = 0;
  for (const auto& item : list) total += sizes.emplace_back(item.dump().size() + 1);
  const std::size_t kept = total > shed + kNoteRoom ? total - shed - kNoteRoom : 0;
  std::size_t head = 0, tail = 0, used = 0;
  while (head < sizes.size() && used + sizes[head] <= kept / 2) used += sizes[head++];
  while (head + tail < sizes.size() && used + sizes[sizes.size() - 1 - tail] <= kept) used += sizes[sizes.size() - 1 - tail++];
  if (total - used <= kNoteRoom) return false;
  nlohmann::json cut = nlohmann::json::array();
  for (std::size_t i = 0; i < head; ++i) cut.push_back(std::move(list[i]));
  cut.push_back(fmt::format(fmt::runtime(condensation_list_note), grouped_digits(sizes.size() - head - tail),
                            grouped_digits(sizes.size())));
  for (std::size_t i = sizes.size() - tail; i < sizes.size(); ++i) cut.push_back(std::move(list[i]));
  list = std::move(cut);
  return true;
}

// Cuts the longest list that can shed bytes; false when none can.
bool cut_longest_list(nlohmann::json& copy, std::size_t excess) {
  std::vector<List> lists;
  collect_lists(copy, lists);
  std::ranges::sort(lists, std::greater<>(), &List::bytes);
  for (const List& list : lists) {
    if (cut_list(*list.value, excess)) return true;
  }
  return false;
}

}  // namespace

std::string grouped_digits(std::uint64_t value) {
  std::string digits = std::to_string(value);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string cut_for_condensation(const nlohmann::json& result, std::size_t keep) {
  std::string whole = journal_json_text(result);
  if (whole.size() <= keep) return whole;
  nlohmann::json copy = result;
  cut_texts(copy, whole.size() - keep);
  std::string text = journal_json_text(copy);
  // Many short values (a grid of cells) are mostly structure: lists keep
  // their head and tail items instead.
  for (int round = 0; text.size() > keep && round < 64 && cut_longest_list(copy, text.size() - keep); ++round) {
    text = journal_json_text(copy);
  }
  if (text.size() <= keep) return text;
  // Nothing left to cut item by item: the text itself, bounded all the same.
  const std::size_t head = char_start(text, keep / 2);
  const std::size_t tail = char_start(text, text.size() - (keep - keep / 2));
  return fmt::format("{}{}{}", std::string_view(text).substr(0, head),
                     fmt::format(fmt::runtime(condensation_cut_note), grouped_digits(tail - head),
                                 grouped_digits(text.size()), ""),
                     std::string_view(text).substr(tail));
}

}  // namespace morvane::journal
