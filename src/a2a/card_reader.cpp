#include "a2a/card_reader.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utils/json/plain_sax.hpp"

namespace morvane::a2a {
namespace {

using nlohmann::json;

// Where an open container sits, which decides the members it keeps.
enum class Place { top, skills, other };

constexpr std::array<std::string_view, 7> kTopMembers = {
    "supportedInterfaces", "capabilities", "name", "description", "skills", "securitySchemes", "security"};

bool kept_member(Place place, std::string_view key) {
  switch (place) {
    case Place::top:
      for (auto member : kTopMembers)
        if (key == member) return true;
      return false;
    default:
      return true;
  }
}

// nlohmann's SAX events into a tree that leaves out the members no check
// reads; a left-out value is only counted through.
class CardReader {
 public:
  json root;

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(std::int64_t value) { return put(value); }
  bool number_unsigned(std::uint64_t value) { return put(value); }
  bool number_float(double value, const std::string&) { return put(value); }
  bool string(std::string& value) { return put(value); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    if (skipped_depth_ > 0) return true;
    if (in_skill_) {
      if (name == "name") {
        field_ = &skill_name_;
      } else if (name == "id") {
        field_ = &skill_id_;
      } else {
        skip_next_ = true;
      }
      return true;
    }
    const Place place = open_.back().place;
    if (!kept_member(place, name)) {
      skip_next_ = true;
      return true;
    }
    // As nlohmann does: the slot is made at the key, a repeat overwrites it.
    slot_ = &open_.back().value->get_ref<json::object_t&>()[name];
    next_is_skills_ = place == Place::top && name == "skills";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Open {
    json* value;
    Place place;
  };

  // Where the next value goes and the place it would have as a container.
  json* slot(Place& place) {
    if (open_.empty()) {
      place = Place::top;
      return &root;
    }
    Open& top = open_.back();
    if (top.value->is_array()) {
      place = Place::other;
      return &top.value->get_ref<json::array_t&>().emplace_back();
    }
    place = next_is_skills_ ? Place::skills : Place::other;
    return slot_;
  }
  // Whether the next value is left out, counting its nesting when it opens.
  bool skipping(bool opens) {
    if (skipped_depth_ > 0) {
      if (opens) ++skipped_depth_;
      return true;
    }
    if (!skip_next_) return false;
    skip_next_ = false;
    if (opens) skipped_depth_ = 1;
    return true;
  }
  template <typename V>
  bool put(V&& value) {
    if (skipping(false)) return true;
    if (in_skill_) {
      if constexpr (std::is_same_v<std::decay_t<V>, std::string>) {
        *field_ = std::move(value);
      } else {
        field_->reset();
      }
      return true;
    }
    Place place;
    *slot(place) = std::forward<V>(value);
    return true;
  }
  bool open(json container) {
    if (skipping(true)) return true;
    if (in_skill_) {
      // A name or id that is not a text counts as none.
      field_->reset();
      skipped_depth_ = 1;
      return true;
    }
    if (container.is_object() && !open_.empty() && open_.back().place == Place::skills) {
      // A described skill is kept as the text the summary takes from it.
      in_skill_ = true;
      skill_name_.reset();
      skill_id_.reset();
      return true;
    }
    Place place;
    json* value = slot(place);
    *value = std::move(container);
    // Only an object directly at the top is the card.
    if (place == Place::top && !value->is_object()) place = Place::other;
    if (place == Place::skills && !value->is_array()) place = Place::other;
    open_.push_back({value, place});
    return true;
  }
  bool close() {
    if (skipped_depth_ > 0) {
      --skipped_depth_;
      return true;
    }
    if (in_skill_) {
      in_skill_ = false;
      auto& skills = open_.back().value->get_ref<json::array_t&>();
      if (skill_name_) {
        skills.emplace_back(std::move(*skill_name_));
      } else if (skill_id_) {
        skills.emplace_back(std::move(*skill_id_));
      }
      return true;
    }
    open_.pop_back();
    return true;
  }

  std::vector<Open> open_;
  json* slot_ = nullptr;
  bool next_is_skills_ = false;
  bool skip_next_ = false;
  std::size_t skipped_depth_ = 0;
  // Inside an object among the skills: its last name and id that were texts.
  bool in_skill_ = false;
  std::optional<std::string> skill_name_;
  std::optional<std::string> skill_id_;
  std::optional<std::string>* field_ = nullptr;
};

}  // namespace

std::optional<nlohmann::json> read_agent_card(std::string_view text) {
  if (CardReader plain; morvane::json::sax_parse_plain(text, plain)) return std::move(plain.root);
  CardReader reader;
  if (!json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  return std::move(reader.root);
}

}  // namespace morvane::a2a
