#pragma once

// Declaring records, unit enumerations and internally tagged enumerations for
// the JSON readers and writers. This header is light; the readers and writers
// themselves are in "utils/json/codec.hpp".
//
// A record is declared once, beside its struct and in the struct's namespace:
//
//   struct StepCursor { std::string created_at; std::string id; };
//   inline auto json_record(json::Of<StepCursor>) {
//     return json::record<StepCursor>("StepCursor",
//         json::field(&StepCursor::created_at, "createdAt"),
//         json::field(&StepCursor::id, "id"));
//   }
//
// Field options: .alt("other_key"), .or_default(value) / .or_default(),
// .skip_if_absent(); record options: .strict() (unknown keys refused),
// .secret() (a text found in the record's place is not quoted in the failure),
// .null_as_unit() (a refused null is described as "unit value", not "null").
// A member is required unless its type is std::optional (then null and an
// absent key both mean absent) or it has a default. A member of type
// std::optional<std::optional<T>> tells an absent key (outer empty, not written)
// from null (inner empty, written as null).
//
// Unit and tagged enumerations are declared constexpr:
//
//   enum class Tier { Read, Write };
//   constexpr auto json_enum(json::Of<Tier>) { return json::unit_enum<Tier>("Tier", {"read", "write"}); }
//
//   struct Command : std::variant<MoveNode, SetTitle> { using variant::variant; };
//   constexpr auto json_tagged(json::Of<Command>) {
//     return json::tagged<Command>("Command", "kind", {"moveNode", "setTitle"});
//   }
//
// Value kinds: std::string, bool, integers (u32, u64, i64 ...), double,
// std::vector, std::map<std::string, T>, std::optional, nlohmann::json (kept
// as it is), declared records and enumerations. A type with a JSON form of its
// own specialises morvane::json::Codec (see codec.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace morvane::json {

// Tag type through which the declarations are found (by argument-dependent lookup).
template <class T>
struct Of {
  using type = T;
};

inline constexpr std::size_t max_alt_keys = 3;

template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;

  M C::*member;
  std::string_view key;
  std::array<std::string_view, max_alt_keys> alt_keys{};
  std::size_t alt_count = 0;
  std::optional<M> default_value;  // set: the member is defaulted
  bool skip_when_absent = false;

  // A further key that fills the same member; a repeat names the main key.
  Field alt(std::string_view other) const {
    Field f = *this;
    f.alt_keys[f.alt_count++] = other;
    return f;
  }
  // An absent key gives `value`; null is still refused unless M is optional.
  Field or_default(M value) const {
    Field f = *this;
    f.default_value = std::move(value);
    return f;
  }
  Field or_default() const { return or_default(M{}); }
  // An absent optional value is left out of the written object instead of null.
  Field skip_if_absent() const {
    Field f = *this;
    f.skip_when_absent = true;
    return f;
  }
};

template <class C, class M>
Field<C, M> field(M C::*member, std::string_view key) {
  Field<C, M> f{};
  f.member = member;
  f.key = key;
  return f;
}

template <class T, class... Fs>
struct RecordDef {
  using Type = T;
  std::string_view name;
  std::tuple<Fs...> fields;
  bool refuses_unknown = false;
  bool hides_found_text = false;
  bool null_as_unit_value = false;

  // Unknown keys fail the read instead of being skipped.
  RecordDef strict() const {
    RecordDef r = *this;
    r.refuses_unknown = true;
    return r;
  }
  // For records that hold secrets: a JSON string sent in the record's place
  // may be the record itself, so the failure names its kind, not its text.
  RecordDef secret() const {
    RecordDef r = *this;
    r.hides_found_text = true;
    return r;
  }
  // For records whose refusals name a null "unit value", as the peers that
  // send them expect.
  RecordDef null_as_unit() const {
    RecordDef r = *this;
    r.null_as_unit_value = true;
    return r;
  }
};

template <class T, class... Fs>
RecordDef<T, Fs...> record(std::string_view name, Fs... fields) {
  static_assert((std::is_same_v<typename Fs::Class, T> && ...), "fields must be members of the record");
  RecordDef<T, Fs...> def{};
  def.name = name;
  def.fields = std::tuple<Fs...>{std::move(fields)...};
  return def;
}

// Unit enumeration: the enumerators 0..N-1 in declaration order, one text each.
template <class E, std::size_t N>
struct UnitEnumDef {
  using Type = E;
  std::string_view name;
  std::array<std::string_view, N> texts;
};

template <class E, std::size_t N>
constexpr UnitEnumDef<E, N> unit_enum(std::string_view name, const std::string_view (&texts)[N]) {
  UnitEnumDef<E, N> def{name, {}};
  for (std::size_t i = 0; i < N; ++i) def.texts[i] = texts[i];
  return def;
}

// Internally tagged enumeration over a std::variant (or a type derived from
// one): the variant names follow the alternatives' order; each alternative is
// a record declared with json_record.
template <class T, std::size_t N>
struct TaggedDef {
  using Type = T;
  std::string_view name;
  std::string_view tag;
  std::array<std::string_view, N> variants;
};

template <class T, std::size_t N>
constexpr TaggedDef<T, N> tagged(std::string_view name, std::string_view tag,
                                 const std::string_view (&variants)[N]) {
  TaggedDef<T, N> def{name, tag, {}};
  for (std::size_t i = 0; i < N; ++i) def.variants[i] = variants[i];
  return def;
}

template <class T>
concept JsonRecord = requires { json_record(Of<T>{}); };
template <class T>
concept JsonUnitEnum = std::is_enum_v<T> && requires { json_enum(Of<T>{}); };
template <class T>
concept JsonTagged = requires { json_tagged(Of<T>{}); };

template <JsonRecord T>
const auto& record_def() {
  static const auto def = json_record(Of<T>{});
  return def;
}

template <JsonUnitEnum E>
constexpr auto enum_def() {
  return json_enum(Of<E>{});
}

template <JsonTagged T>
constexpr auto tagged_def() {
  return json_tagged(Of<T>{});
}

template <class... Ts>
std::variant<Ts...>& as_variant(std::variant<Ts...>& v) {
  return v;
}
template <class... Ts>
const std::variant<Ts...>& as_variant(const std::variant<Ts...>& v) {
  return v;
}

// Text of a unit enumeration's variant.
template <JsonUnitEnum E>
constexpr std::string_view enum_text(E value) {
  return enum_def<E>().texts[static_cast<std::size_t>(value)];
}

// Declaration-order position of a variant (read < write < delete).
template <JsonUnitEnum E>
constexpr std::size_t enum_rank(E value) {
  return static_cast<std::size_t>(value);
}

std::string unknown_variant_text(std::string_view name, const std::string_view* texts, std::size_t count);

// Variant of an exact text, or "unknown variant `{}`, expected {}".
template <JsonUnitEnum E>
std::expected<E, std::string> enum_from_text(std::string_view text) {
  constexpr auto def = enum_def<E>();
  for (std::size_t i = 0; i < def.texts.size(); ++i)
    if (def.texts[i] == text) return static_cast<E>(i);
  return std::unexpected(unknown_variant_text(text, def.texts.data(), def.texts.size()));
}

}  // namespace morvane::json
