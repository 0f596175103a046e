/*
 * Reads the few members of an agent's card that its checks need, from text or from a parsed JSON
 * value. For text, read_agent_card runs a quick parse into a CardReader and, if that fails, starts
 * again with nlohmann's parser, whose events reach a fresh CardReader through NlohmannEvents. The
 * reader finds its place from a stack of open containers and the slot of the next value, so a key
 * must come before its value and an end after its start. agent_card_of picks the same members from
 * a finished tree, and both judge interfaces with offers_jsonrpc.
 */
#include "a2a/card_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json/plain_sax.hpp"
#include "utils/text.hpp"

namespace morvane::a2a {
namespace {

// Both members must be present. The binding is compared without regard to ASCII case but the
// version exactly, so "JsonRpc" with "1.0" passes while "1.0.0" or "1" does not.
bool offers_jsonrpc(std::optional<std::string_view> binding, std::optional<std::string_view> version) {
  return binding && ascii_lower(*binding) == "jsonrpc" && version && *version == "1.0";
}

// Sorted by byte value, each name once with the last value it had.
std::vector<std::string_view> counted_capabilities(std::vector<std::pair<std::string_view, bool>> read) {
  // The sort must be stable: entries of one name stay in card order, so the last of a run is the
  // last one read. Read as b true, a true, b false, they sort to a true, b true, b false; a is
  // kept, and b is dropped since its final value does not count.
  std::ranges::stable_sort(read, {}, &std::pair<std::string_view, bool>::first);
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < read.size(); ++i) {
    const bool last = i + 1 == read.size() || read[i + 1].first != read[i].first;
    if (last && read[i].second) names.push_back(read[i].first);
  }
  return names;
}

// What a value stands for: the one after a key, or an array's next element.
enum class Slot {
  // No check reads this value; slot_ also rests here between a value and the next key.
  skipped,
  card,
  interfaces,
  interface,
  capabilities,
  capability,
  name,
  description,
  skills,
  skill,
  security_schemes,
  security,
  binding,
  version,
  url,
  skill_name,
  skill_id,
};

// The open containers the reader looks into.
enum class Frame { card, interfaces, interface, capabilities, skills, skill };

// Takes reading events whose texts are views: one into the card's text is
// kept as it is, any other (a copy with its escapes undone) is held by the
// card. What no check reads is only counted through.
class CardReader {
 public:
  static constexpr bool takes_views = true;

  explicit CardReader(std::string_view text) : text_(text) {}

  // Filled as events arrive and complete only once the parse has succeeded; read_agent_card then
  // moves it out.
  AgentCard card;

  bool null() { return scalar([](auto& dom) { return dom.null(); }); }
  // The mark is set before scalar runs, because scalar takes the slot and records the name with
  // its mark. False, null, a number or a text leaves the mark unset, so the name is recorded as
  // not counting.
  bool boolean(bool value) {
    // slot_ names a capability only while its value is next.
    if (value && skipped_depth_ == 0 && !dom_ && slot_ == Slot::capability) counted_ = true;
    return scalar([value](auto& dom) { return dom.boolean(value); });
  }
  bool number_integer(std::int64_t value) { return scalar([value](auto& dom) { return dom.number_integer(value); }); }
  bool number_unsigned(std::uint64_t value) {
    return scalar([value](auto& dom) { return dom.number_unsigned(value); });
  }
  bool number_float(double value, const std::string& text) {
    return scalar([value, &text](auto& dom) { return dom.number_float(value, text); });
  }
  // Routes the value itself instead of through scalar, since several slots store a text. A slot
  // that wants none, such as skills or a capability, falls to not_text just as a number would.
  bool string(std::string_view value) {
    if (skipped_depth_ > 0) return true;
    auto event = [value](auto& dom) {
      // nlohmann's builder takes a non-const std::string reference, so a view has to be copied
      // first.
      std::string copy(value);
      return dom.string(copy);
    };
    if (dom_) return dom_event(event);
    const Slot slot = take_slot();
    switch (slot) {
      case Slot::name: card.name = keep(value); break;
      case Slot::description: card.description = keep(value); break;
      case Slot::binding: binding_ = keep(value); break;
      case Slot::version: version_ = keep(value); break;
      case Slot::url: url_ = keep(value); break;
      case Slot::skill: card.skills.push_back(keep(value)); break;
      case Slot::skill_name: skill_name_ = keep(value); break;
      case Slot::skill_id: skill_id_ = keep(value); break;
      default:
        // Tested before not_text, since a security member that is a plain text is still kept as
        // JSON.
        if (starts_dom(slot)) return dom_event(event);
        not_text(slot);
        break;
    }
    return true;
  }
  bool key(std::string_view name) {
    if (skipped_depth_ > 0) return true;
    if (dom_) {
      std::string copy(name);
      return dom_->parser.key(copy);
    }
    // Holds until the value arrives and take_slot clears it. A capability's name is kept as well,
    // because it is recorded only together with its value.
    slot_ = member_slot(name);
    if (slot_ == Slot::capability) {
      capability_name_ = keep(name);
      counted_ = false;
    }
    return true;
  }
  // Asked after a key by the quick reader: a member no check reads is not
  // reported at all.
  bool skips_value() const { return skipped_depth_ > 0 || (!dom_ && slot_ == Slot::skipped); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(true); }
  bool end_array() { return close(false); }

 private:
  // A member kept as JSON: nlohmann's own tree builder, fed until its value ends.
  struct Dom {
    explicit Dom(nlohmann::json& target) : parser(target, false) {}
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> parser;
    std::size_t depth = 0;
  };

  std::string_view keep(std::string_view value) {
    // std::less orders any two pointers, where a bare < between unrelated buffers is unspecified.
    // A value lying wholly within text_ is returned unchanged. Otherwise the card takes a copy in
    // a forward_list, whose nodes stay put when more are added or the card itself is moved, so
    // earlier views remain valid.
    const std::less<const char*> before;
    if (!before(value.data(), text_.data()) && !before(text_.data() + text_.size(), value.data() + value.size()))
      return value;
    return card.held_texts.emplace_front(value);
  }

  Slot member_slot(std::string_view name) const {
    // The same name means different things by container: "name" is the card's own in the card
    // frame and a skill's in a skill frame. Under capabilities every key is a capability.
    switch (frames_.back()) {
      case Frame::card:
        if (name == "supportedInterfaces") return Slot::interfaces;
        if (name == "capabilities") return Slot::capabilities;
        if (name == "name") return Slot::name;
        if (name == "description") return Slot::description;
        if (name == "skills") return Slot::skills;
        if (name == "securitySchemes") return Slot::security_schemes;
        if (name == "security") return Slot::security;
        return Slot::skipped;
      case Frame::interface:
        if (name == "protocolBinding") return Slot::binding;
        if (name == "protocolVersion") return Slot::version;
        if (name == "url") return Slot::url;
        return Slot::skipped;
      case Frame::capabilities: return Slot::capability;
      case Frame::skill:
        if (name == "name") return Slot::skill_name;
        if (name == "id") return Slot::skill_id;
        return Slot::skipped;
      default: return Slot::skipped;
    }
  }

  // The slot of the value being read.
  Slot take_slot() {
    // Must run once per value outside a kept tree or a skipped part. Array elements have no key
    // and get their slot from the frame; for a member, the exchange clears slot_ so that it cannot
    // apply to a later value.
    if (frames_.empty()) return Slot::card;
    switch (frames_.back()) {
      case Frame::interfaces: return Slot::interface;
      case Frame::skills: return Slot::skill;
      default: return std::exchange(slot_, Slot::skipped);
    }
  }

  // A value that is not a text replaces what a member held before.
  void not_text(Slot slot) {
    // This makes the last of repeated members win: after a later "supportedInterfaces": null, the
    // earlier array's flag and url are both gone. open_read calls it for containers too, so a
    // second array starts from nothing. A capability is appended instead, and its repeats are
    // settled in counted_capabilities.
    switch (slot) {
      case Slot::name: card.name.reset(); break;
      case Slot::description: card.description.reset(); break;
      case Slot::binding: binding_.reset(); break;
      case Slot::version: version_.reset(); break;
      case Slot::url: url_.reset(); break;
      case Slot::skill_name: skill_name_.reset(); break;
      case Slot::skill_id: skill_id_.reset(); break;
      case Slot::interfaces:
        card.has_interfaces = false;
        card.jsonrpc_url.reset();
        break;
      case Slot::capabilities:
        capabilities_.clear();
        card.capabilities.clear();
        break;
      case Slot::capability: capabilities_.emplace_back(capability_name_, counted_); break;
      case Slot::skills: card.skills.clear(); break;
      default: break;
    }
  }

  // Starts the tree of a member kept as JSON when the slot is one.
  bool starts_dom(Slot slot) {
    if (slot != Slot::security_schemes && slot != Slot::security) return false;
    auto& target = slot == Slot::security_schemes ? card.security_schemes : card.security;
    // The inner emplace drops the tree of an earlier member of the same name and leaves a null for
    // the builder to fill. The builder refers to that value inside the card, so the card must stay
    // in place until the member ends.
    dom_.emplace(target.emplace());
    return true;
  }

  // Feeds the tree; it ends with the value it was started for.
  template <class Event>
  bool dom_event(Event event) {
    if (!event(dom_->parser)) return false;
    // Depth 0 after an event means the value is complete: a scalar ends at once, a container when
    // close has brought the count back. For {"a":[1]} the depth goes 1, 2, 1, 0, and the builder
    // is dropped on the last brace.
    if (dom_->depth == 0) dom_.reset();
    return true;
  }

  template <class Event>
  bool scalar(Event event) {
    if (skipped_depth_ > 0) return true;
    if (dom_) return dom_event(event);
    const Slot slot = take_slot();
    if (starts_dom(slot)) return dom_event(event);
    not_text(slot);
    return true;
  }

  bool open(bool object) {
    if (skipped_depth_ > 0) {
      ++skipped_depth_;
      return true;
    }
    if (!dom_) {
      const Slot slot = take_slot();
      if (!starts_dom(slot)) return open_read(slot, object);
    }
    // No dom_event here, as a container just opened cannot be complete yet.
    ++dom_->depth;
    // A length of -1 is nlohmann's mark for a size not known in advance.
    constexpr auto any_length = static_cast<std::size_t>(-1);
    return object ? dom_->parser.start_object(any_length) : dom_->parser.start_array(any_length);
  }

  bool open_read(Slot slot, bool object) {
    // A capability whose value is an array or an object counts, whatever it holds.
    if (slot == Slot::capability) counted_ = true;
    // Must come before the switch: it clears what an earlier member of this name left, and run
    // later it would wipe the has_interfaces flag set below.
    not_text(slot);
    std::optional<Frame> frame;
    if (object) {
      switch (slot) {
        case Slot::card:
          card.is_object = true;
          frame = Frame::card;
          break;
        case Slot::interface:
          binding_.reset();
          version_.reset();
          url_.reset();
          frame = Frame::interface;
          break;
        case Slot::capabilities: frame = Frame::capabilities; break;
        case Slot::skill:
          skill_name_.reset();
          skill_id_.reset();
          frame = Frame::skill;
          break;
        default: break;
      }
    } else if (slot == Slot::interfaces) {
      card.has_interfaces = true;
      frame = Frame::interfaces;
    } else if (slot == Slot::skills) {
      frame = Frame::skills;
    }
    if (frame) {
      frames_.push_back(*frame);
    } else {
      // Unread or of the wrong kind, such as an object for skills or an array for name: containers
      // are only counted until the matching end. An array holding one inner array goes 1, 2, 1, 0.
      // A card that is itself an array also lands here, leaving is_object false.
      skipped_depth_ = 1;
    }
    return true;
  }

  bool close(bool object) {
    if (skipped_depth_ > 0) {
      --skipped_depth_;
      return true;
    }
    if (dom_) {
      // Lowered first, so that dom_event sees 0 on the outermost end and drops the builder.
      --dom_->depth;
      return dom_event([object](auto& dom) { return object ? dom.end_object() : dom.end_array(); });
    }
    switch (frames_.back()) {
      case Frame::interface:
        // Decided only at the closing brace, as the three members may come in any order. An
        // interface without a text url is passed over, and a later one can still serve.
        if (!card.jsonrpc_url && url_ && offers_jsonrpc(binding_, version_)) card.jsonrpc_url = url_;
        break;
      // The move leaves capabilities_ unspecified; not_text clears it before a repeated member
      // fills it again.
      case Frame::capabilities: card.capabilities = counted_capabilities(std::move(capabilities_)); break;
      case Frame::skill:
        if (skill_name_) {
          card.skills.push_back(*skill_name_);
        } else if (skill_id_) {
          card.skills.push_back(*skill_id_);
        }
        break;
      default: break;
    }
    frames_.pop_back();
    return true;
  }

  std::string_view text_;
  // Innermost last. Only containers the reader looks into are pushed; skipped ones are counted in
  // skipped_depth_ and those of a kept tree in Dom::depth.
  std::vector<Frame> frames_;
  Slot slot_ = Slot::skipped;
  std::size_t skipped_depth_ = 0;
  std::optional<Dom> dom_;
  // The interface being read.
  std::optional<std::string_view> binding_, version_, url_;
  // The capabilities in card order with whether each counts.
  std::vector<std::pair<std::string_view, bool>> capabilities_;
  // Carries the key of the capability being read to not_text, which pairs it with counted_.
  std::string_view capability_name_;
  bool counted_ = false;
  // The skill object being read.
  std::optional<std::string_view> skill_name_, skill_id_;
};

// nlohmann's events for the reader, whose texts are then never in the card's text.
class NlohmannEvents {
 public:
  explicit NlohmannEvents(CardReader& reader) : reader_(reader) {}
  bool null() { return reader_.null(); }
  bool boolean(bool value) { return reader_.boolean(value); }
  bool number_integer(std::int64_t value) { return reader_.number_integer(value); }
  bool number_unsigned(std::uint64_t value) { return reader_.number_unsigned(value); }
  bool number_float(double value, const std::string& text) { return reader_.number_float(value, text); }
  bool string(std::string& value) { return reader_.string(value); }
  // JSON text holds no binary values, but the SAX interface requires this member.
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t length) { return reader_.start_object(length); }
  bool start_array(std::size_t length) { return reader_.start_array(length); }
  bool end_object() { return reader_.end_object(); }
  bool end_array() { return reader_.end_array(); }
  bool key(std::string& name) { return reader_.key(name); }
  // Returning false ends the parse, so sax_parse reports failure instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  CardReader& reader_;
};

// The members of one interface object that qualify it.
std::optional<std::string_view> text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  // get_ref gives the string stored inside the JSON value, so the view lasts as long as that
  // value; a local copy would be gone on return.
  return std::string_view(it->get_ref<const std::string&>());
}

}  // namespace

std::optional<AgentCard> read_agent_card(std::string_view text) {
  // A failed quick parse may have filled part of its card, so that reader is dropped and the
  // second starts from the first byte. The move is needed because AgentCard cannot be copied.
  if (CardReader plain(text); morvane::json::sax_parse_plain(text, plain)) return std::move(plain.card);
  CardReader reader(text);
  NlohmannEvents events(reader);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &events)) return std::nullopt;
  return std::move(reader.card);
}

AgentCard agent_card_of(const nlohmann::json& card) {
  AgentCard out;
  if (!card.is_object()) return out;
  out.is_object = true;
  if (auto interfaces = card.find("supportedInterfaces"); interfaces != card.end() && interfaces->is_array()) {
    out.has_interfaces = true;
    for (const auto& entry : *interfaces) {
      if (!entry.is_object()) continue;
      auto url = text_member(entry, "url");
      if (url && offers_jsonrpc(text_member(entry, "protocolBinding"), text_member(entry, "protocolVersion"))) {
        // The first match ends the search, the same choice the reader makes in close.
        out.jsonrpc_url = url;
        break;
      }
    }
  }
  if (auto caps = card.find("capabilities"); caps != card.end() && caps->is_object()) {
    // nlohmann's object keeps its keys sorted by byte value.
    for (const auto& [name, value] : caps->get_ref<const nlohmann::json::object_t&>())
      if ((value.is_boolean() && value.get<bool>()) || value.is_array() || value.is_object())
        out.capabilities.push_back(name);
  }
  out.name = text_member(card, "name");
  out.description = text_member(card, "description");
  if (auto skills = card.find("skills"); skills != card.end() && skills->is_array()) {
    for (const auto& skill : *skills) {
      if (skill.is_string()) {
        out.skills.push_back(skill.get_ref<const std::string&>());
      } else if (skill.is_object()) {
        auto named = text_member(skill, "name");
        if (!named) named = text_member(skill, "id");
        if (named) out.skills.push_back(*named);
      }
    }
  }
  // Copied, unlike the texts, so these two do not depend on the source value.
  if (auto schemes = card.find("securitySchemes"); schemes != card.end()) out.security_schemes = *schemes;
  if (auto security = card.find("security"); security != card.end()) out.security = *security;
  return out;
}

}  // namespace morvane::a2a
