/*
 * Converts C++ values to and from JSON through a Codec specialisation picked by type at compile
 * time. Reading turns text or an in-memory value into a Node tree, which Codec<T>::read descends
 * recursively; a failure fills the one ReadFailure passed down and travels up as false. Writing
 * either streams into a TextWriter or builds an nlohmann value. Records, unit enumerations and
 * tagged enumerations follow their declared definitions, with the helpers in detail walking the
 * fields. A failed read may leave the output partly filled; read_node then returns the error
 * instead of the value.
 */
#pragma once

// The strict JSON readers and writers of every declared record (see
// "utils/json/record.hpp" for declaring one). Include this header only where
// records are read or written.
//
//   from_json_text<T>(text)    -> expected<T, string>  failures end "at line {} column {}"
//   from_json_value<T>(value)  -> expected<T, string>  no positions
//   to_json_text(v)            compact, declaration order
//   to_json_indented(v)        two blanks per level
//   to_json_string(v)          -> expected<string, string>, for command results and stored text
//   to_json_value(v)           in-memory value (keys sorted)

#include <array>
#include <cmath>
#include <concepts>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json/node.hpp"
#include "utils/json/read_failure.hpp"
#include "utils/json/record.hpp"
#include "utils/json/text_reader.hpp"
#include "utils/json/text_writer.hpp"

namespace morvane::json {

// Where a value being read came from: JSON text (failures carry positions,
// repeated keys are possible) or an in-memory value.
struct ReadCtx {
  // Besides positions, this selects the wording of a few failures that differ between text and
  // in-memory input.
  bool from_text = false;
};

// Returns false so that a reader can record the failure and leave in one statement. The position
// is stored in either case, but has_pos tells whether it means anything.
inline bool fail_at(ReadFailure& failure, const ReadCtx& ctx, std::string message, TextPos pos) {
  failure.message = std::move(message);
  failure.pos = pos;
  failure.has_pos = ctx.from_text;
  return false;
}

// Codec<T>: expecting() (the "expected" wording), read(), write() (text) and
// to_value() (in-memory). `nullable` types read null as absent.
template <class T>
struct Codec;

// Decides which record fields may be missing on reading and which may be left out on writing. It
// is also true for a nested optional, whose outer layer matches.
template <class T>
inline constexpr bool is_nullable_v = false;
template <class T>
inline constexpr bool is_nullable_v<std::optional<T>> = true;

// std::optional<std::optional<T>>: an absent key is told apart from null.
template <class T>
inline constexpr bool is_tristate_v = false;
template <class T>
inline constexpr bool is_tristate_v<std::optional<std::optional<T>>> = true;

template <>
struct Codec<std::string> {
  static std::string expecting() { return "a string"; }
  static bool read(const Node& n, std::string& out, const ReadCtx& ctx, ReadFailure& f) {
    if (n.kind != Node::Kind::string) return fail_at(f, ctx, invalid_type(n, expecting()), n.end);
    out = n.s;
    return true;
  }
  static void write(const std::string& v, TextWriter& w) { w.string(v); }
  static nlohmann::json to_value(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
  static std::string expecting() { return "a boolean"; }
  static bool read(const Node& n, bool& out, const ReadCtx& ctx, ReadFailure& f) {
    if (n.kind != Node::Kind::boolean) return fail_at(f, ctx, invalid_type(n, expecting()), n.end);
    out = n.boolean;
    return true;
  }
  static void write(bool v, TextWriter& w) { w.boolean(v); }
  static nlohmann::json to_value(bool v) { return v; }
};

// bool has a codec of its own, and char is kept out so that a character is not taken for a number.
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
struct Codec<I> {
  static std::string expecting() {
    // The name comes from signedness and width: a 4-byte signed type gives "i32", a 2-byte
    // unsigned one "u16".
    return std::string(std::is_signed_v<I> ? "i" : "u") + std::to_string(sizeof(I) * 8);
  }
  static bool read(const Node& n, I& out, const ReadCtx& ctx, ReadFailure& f) {
    if (n.kind == Node::Kind::unsigned_int) {
      // Compared in 64 bits before narrowing, since the cast would wrap silently: for an 8-bit
      // signed target 127 passes and 128 fails.
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return fail_at(f, ctx, invalid_value(describe_found(n), expecting()), n.end);
      out = static_cast<I>(n.u);
      return true;
    }
    if (n.kind == Node::Kind::signed_int) {
      if constexpr (std::is_unsigned_v<I>) {
        return fail_at(f, ctx, invalid_value(describe_found(n), expecting()), n.end);
      } else {
        // Only the lower bound is tested, which relies on signed_int nodes holding negative
        // numbers; an unsigned target refuses this kind outright.
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
          return fail_at(f, ctx, invalid_value(describe_found(n), expecting()), n.end);
        out = static_cast<I>(n.i);
        return true;
      }
    }
    return fail_at(f, ctx, invalid_type(n, expecting()), n.end);
  }
  static void write(I v, TextWriter& w) {
    if constexpr (std::is_signed_v<I>) w.signed_int(v);
    else w.unsigned_int(v);
  }
  // Widened to 64 bits so that each width ends up in one of the two integer kinds of
  // nlohmann::json.
  static nlohmann::json to_value(I v) {
    if constexpr (std::is_signed_v<I>) return static_cast<std::int64_t>(v);
    else return static_cast<std::uint64_t>(v);
  }
};

template <>
struct Codec<double> {
  static std::string expecting() { return "f64"; }
  static bool read(const Node& n, double& out, const ReadCtx& ctx, ReadFailure& f) {
    switch (n.kind) {
      // Whole numbers are accepted too, but above 2^53 they may be rounded: 9007199254740993
      // becomes 9007199254740992.
      case Node::Kind::unsigned_int: out = static_cast<double>(n.u); return true;
      case Node::Kind::signed_int: out = static_cast<double>(n.i); return true;
      case Node::Kind::floating: out = n.d; return true;
      default: return fail_at(f, ctx, invalid_type(n, expecting()), n.end);
    }
  }
  static void write(double v, TextWriter& w) { w.floating(v); }
  static nlohmann::json to_value(double v) {
    // JSON has no notation for infinity or NaN, so they become null.
    if (!std::isfinite(v)) return nullptr;
    return v;
  }
};

// Any JSON value, kept as it is.
template <>
struct Codec<nlohmann::json> {
  static std::string expecting() { return "any valid JSON value"; }
  static bool read(const Node& n, nlohmann::json& out, const ReadCtx&, ReadFailure&) {
    out = node_to_value(n);
    return true;
  }
  static void write(const nlohmann::json& v, TextWriter& w) { w.value(v); }
  static nlohmann::json to_value(const nlohmann::json& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  // The wording of the inner type is used, so a failure does not mention that null would also do.
  static std::string expecting() { return Codec<T>::expecting(); }
  static bool read(const Node& n, std::optional<T>& out, const ReadCtx& ctx, ReadFailure& f) {
    if (n.kind == Node::Kind::null) {
      out.reset();
      return true;
    }
    // Read into a local first, so that a failure leaves out as it was. This needs T to be
    // default-constructible.
    T value{};
    if (!Codec<T>::read(n, value, ctx, f)) return false;
    out = std::move(value);
    return true;
  }
  static void write(const std::optional<T>& v, TextWriter& w) {
    if (v) Codec<T>::write(*v, w);
    else w.null();
  }
  static nlohmann::json to_value(const std::optional<T>& v) {
    if (v) return Codec<T>::to_value(*v);
    return nullptr;
  }
};

// Absent key (outer empty) versus null (inner empty) versus a value.
template <class T>
struct Codec<std::optional<std::optional<T>>> {
  using Type = std::optional<std::optional<T>>;
  static std::string expecting() { return Codec<T>::expecting(); }
  static bool read(const Node& n, Type& out, const ReadCtx& ctx, ReadFailure& f) {
    std::optional<T> inner;
    if (!Codec<std::optional<T>>::read(n, inner, ctx, f)) return false;
    // A codec runs only for a value that is present, so the outer optional is always set here, and
    // null leaves just the inner one empty. The absent state comes from settle_absent.
    out.emplace(std::move(inner));
    return true;
  }
  static void write(const Type& v, TextWriter& w) {
    if (v) Codec<std::optional<T>>::write(*v, w);
    else w.null();
  }
  static nlohmann::json to_value(const Type& v) {
    if (v) return Codec<std::optional<T>>::to_value(*v);
    return nullptr;
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expecting() { return "a sequence"; }
  static bool read(const Node& n, std::vector<T>& out, const ReadCtx& ctx, ReadFailure& f) {
    if (n.kind != Node::Kind::array) return fail_at(f, ctx, invalid_type(n, expecting()), n.end);
    // Collected aside and moved in at the end, so out keeps its old content when an element fails.
    std::vector<T> items;
    items.reserve(n.items.size());
    for (const Node& item : n.items) {
      T value{};
      if (!Codec<T>::read(item, value, ctx, f)) return false;
      items.push_back(std::move(value));
    }
    out = std::move(items);
    return true;
  }
  static void write(const std::vector<T>& v, TextWriter& w) {
    w.begin_array();
    for (const auto& item : v) Codec<T>::write(item, w);
    w.end_array();
  }
  static nlohmann::json to_value(const std::vector<T>& v) {
    auto out = nlohmann::json::array();
    for (const auto& item : v) out.push_back(Codec<T>::to_value(item));
    return out;
  }
};

// Map from text keys; a key repeated in JSON text keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  using Type = std::map<std::string, T>;
  static std::string expecting() { return "a map"; }
  static bool read(const Node& n, Type& out, const ReadCtx& ctx, ReadFailure& f) {
    if (n.kind != Node::Kind::object) return fail_at(f, ctx, invalid_type(n, expecting()), n.end);
    Type result;
    for (std::size_t k = 0; k < n.items.size(); ++k) {
      T value{};
      // Each occurrence of a repeated key is read, so a bad earlier value fails the whole map even
      // though a later one would have replaced it.
      if (!Codec<T>::read(n.items[k], value, ctx, f)) return false;
      result.insert_or_assign(n.keys[k], std::move(value));
    }
    out = std::move(result);
    return true;
  }
  static void write(const Type& v, TextWriter& w) {
    w.begin_object();
    // std::map iterates in ascending key order, so the text does not depend on the order of
    // insertion.
    for (const auto& [key, value] : v) {
      w.key(key);
      Codec<T>::write(value, w);
    }
    w.end_object();
  }
  static nlohmann::json to_value(const Type& v) {
    auto out = nlohmann::json::object();
    for (const auto& [key, value] : v) out[key] = Codec<T>::to_value(value);
    return out;
  }
};

namespace detail {

// The comma fold visits the fields in declaration order. It cannot be left early, so callers that
// may fail keep a flag and return at once for the remaining fields. The index is passed as an
// integral_constant, which lets index() name the field's position.
template <class Tuple, class Fn, std::size_t... I>
void for_each_field(const Tuple& fields, Fn&& fn, std::index_sequence<I...>) {
  (fn(std::get<I>(fields), std::integral_constant<std::size_t, I>{}), ...);
}

template <class Tuple, class Fn>
void for_each_field(const Tuple& fields, Fn&& fn) {
  for_each_field(fields, fn, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Runs fn on field `index`; returns its result.
template <class Tuple, class Fn, std::size_t... I>
bool with_field(const Tuple& fields, std::size_t index, Fn&& fn, std::index_sequence<I...>) {
  // The fold's own result only says that the field was found and stops the search there; what fn
  // returned is kept apart in ok. An index past the last field gives false without any failure
  // text.
  bool ok = false;
  (void)((index == I ? (ok = fn(std::get<I>(fields)), true) : false) || ...);
  return ok;
}

template <class Tuple, class Fn>
bool with_field(const Tuple& fields, std::size_t index, Fn&& fn) {
  return with_field(fields, index, fn, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class F>
constexpr bool is_optional_field = is_nullable_v<typename F::Member>;

// Keys of a record in declaration order, and every accepted key with its field.
struct KeyTable {
  // One entry per field, so a field index found through an alternative key still leads to the main
  // key used in messages.
  std::vector<std::string_view> main_keys;
  // Holds the main and the alternative keys, each with the index of its field. It is searched from
  // the front, so if two fields share a key, the one declared first gets it.
  std::vector<std::pair<std::string_view, std::size_t>> lookup;

  // Field index of a key, or -1.
  long find(std::string_view key) const {
    for (const auto& [k, index] : lookup)
      if (k == key) return static_cast<long>(index);
    return -1;
  }
};

template <class Def>
KeyTable make_key_table(const Def& def) {
  KeyTable table;
  for_each_field(def.fields, [&](const auto& field, auto index) {
    table.main_keys.push_back(field.key);
    table.lookup.emplace_back(field.key, index());
    for (std::size_t a = 0; a < field.alt_count; ++a) table.lookup.emplace_back(field.alt_keys[a], index());
  });
  return table;
}

template <class T>
const KeyTable& key_table() {
  // Built on the first call and shared from then on; C++ makes the initialisation of a local
  // static safe between threads. The table holds views, so the declared key texts must outlive it.
  static const KeyTable table = make_key_table(record_def<T>());
  return table;
}

// Gives an absent field its declared default, else an empty member. The assignment replaces
// whatever an in-class initialiser put there, so a default that should apply on reading has to be
// part of the record's declaration.
template <class Field, class T>
void settle_absent(const Field& field, T& out) {
  if (field.default_value) out.*field.member = *field.default_value;
  else out.*field.member = typename Field::Member{};
}

// Object form. `skip_key` (a tagged enumeration's tag) is passed over.
template <class T>
bool read_record_object(const Node& n, T& out, const ReadCtx& ctx, ReadFailure& f,
                        std::string_view skip_key = {}) {
  const auto& def = record_def<T>();
  const KeyTable& table = key_table<T>();
  constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(def.fields)>>;
  // One flag per field. It catches a repeated field, also when one occurrence uses the main key
  // and the other an alternative, and tells the second pass which fields never came.
  std::array<bool, count> seen{};
  for (std::size_t k = 0; k < n.items.size(); ++k) {
    const std::string& key = n.keys[k];
    // Trees may lack key positions, in which case a default position stands in.
    const TextPos key_pos = k < n.key_end.size() ? n.key_end[k] : TextPos{};
    if (!skip_key.empty() && key == skip_key) continue;
    const long index = table.find(key);
    if (index < 0) {
      // Unknown keys are passed over unless the record refuses them; the failure then lists the
      // main keys only.
      if (def.refuses_unknown) return fail_at(f, ctx, unknown_field(key, table.main_keys), key_pos);
      continue;
    }
    if (seen[index]) return fail_at(f, ctx, duplicate_field(table.main_keys[index]), key_pos);
    seen[index] = true;
    // Values are read in the order of the input, so with several faults the one that comes first
    // in the object is reported.
    const bool ok = with_field(def.fields, static_cast<std::size_t>(index), [&](const auto& field) {
      using M = typename std::decay_t<decltype(field)>::Member;
      return Codec<M>::read(n.items[k], out.*field.member, ctx, f);
    });
    if (!ok) return false;
  }
  bool ok = true;
  for_each_field(def.fields, [&](const auto& field, auto index) {
    // After a failure the remaining fields must be skipped, or a later missing field would
    // overwrite the recorded one.
    if (!ok || seen[index()]) return;
    // Runs only after the present keys have been read, so a bad value is reported before a missing
    // field. An optional field needs no default to be left out here, unlike in the positional
    // form.
    if (!field.default_value && !is_optional_field<std::decay_t<decltype(field)>>) {
      ok = fail_at(f, ctx, missing_field(field.key), n.end);
      return;
    }
    settle_absent(field, out);
  });
  return ok;
}

// Positional form: elements from `first` on stand for the fields in declaration order.
template <class T>
bool read_record_array(const Node& n, std::size_t first, T& out, const ReadCtx& ctx, ReadFailure& f,
                       std::string_view struct_text) {
  const auto& def = record_def<T>();
  constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(def.fields)>>;
  // Unsigned, so the caller must make sure that the array holds at least `first` elements. A plain
  // record passes 0; a tagged one passes 1 after finding its tag in element 0.
  const std::size_t available = n.items.size() - first;
  bool ok = true;
  for_each_field(def.fields, [&](const auto& field, auto index) {
    if (!ok) return;
    using M = typename std::decay_t<decltype(field)>::Member;
    if (index() < available) {
      ok = Codec<M>::read(n.items[first + index()], out.*field.member, ctx, f);
      return;
    }
    // A short array is completed from declared defaults alone: an optional field without one fails
    // here, although the object form accepts its absence.
    if (field.default_value) {
      out.*field.member = *field.default_value;
      return;
    }
    // The index equals the number of elements present: with three fields without defaults and one
    // element, the second field fails with length 1.
    ok = fail_at(f, ctx, invalid_length(index(), struct_with_elements(struct_text, count)), n.end);
  });
  if (!ok) return false;
  // Surplus elements are reported only after the declared fields have been read. From text the
  // position is the start of the first surplus element; from memory the count is given instead.
  if (available > count) {
    if (ctx.from_text) return fail_at(f, ctx, "trailing characters", n.items[first + count].start);
    return fail_at(f, ctx, invalid_length(available, "fewer elements in array"), n.end);
  }
  return true;
}

// The keys of a record as the writer puts them, made once per record type.
template <class T>
const auto& quoted_keys() {
  using Fields = std::decay_t<decltype(record_def<T>().fields)>;
  static const auto keys = [] {
    std::array<QuotedKey, std::tuple_size_v<Fields>> quoted;
    for_each_field(record_def<T>().fields,
                   [&](const auto& field, auto index) { quoted[index()] = quote_key(field.key); });
    return quoted;
  }();
  return keys;
}

// Writes the members without the surrounding braces, so that a tagged enumeration can put its tag
// into the same object first. Keys come from quoted_keys by field index, which must follow the
// same declaration order.
template <class T>
void write_record_fields(const T& v, TextWriter& w) {
  const auto& keys = quoted_keys<T>();
  detail::for_each_field(record_def<T>().fields, [&](const auto& field, auto index) {
    using M = typename std::decay_t<decltype(field)>::Member;
    const M& member = v.*field.member;
    if constexpr (is_nullable_v<M>) {
      // An empty optional is written as null unless the field asks to be skipped. An empty outer
      // optional of a three-state member is always dropped, since writing null would turn "absent"
      // into "null".
      if ((field.skip_when_absent || is_tristate_v<M>) && !member.has_value()) return;
    }
    // Text members, the most common, go out with their key in one write.
    if constexpr (std::is_same_v<M, std::string>) {
      w.member_string(keys[index()], member);
      return;
    } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
      // An empty optional text falls through to the general path below, which writes the key with
      // null.
      if (member) {
        w.member_string(keys[index()], *member);
        return;
      }
    }
    w.quoted_key(keys[index()]);
    Codec<M>::write(member, w);
  });
}

// The in-memory counterpart of write_record_fields. Both must leave out the same fields, or a
// record would differ between its text and its value.
template <class T>
void put_record_fields(const T& v, nlohmann::json& out) {
  detail::for_each_field(record_def<T>().fields, [&](const auto& field, auto) {
    using M = typename std::decay_t<decltype(field)>::Member;
    const M& member = v.*field.member;
    if constexpr (is_nullable_v<M>) {
      if ((field.skip_when_absent || is_tristate_v<M>) && !member.has_value()) return;
    }
    out[std::string(field.key)] = Codec<M>::to_value(member);
  });
}

template <class T>
std::string struct_text() {
  return "struct " + std::string(record_def<T>().name);
}

}  // namespace detail

template <JsonRecord T>
struct Codec<T> {
  static std::string expecting() { return detail::struct_text<T>(); }
  static bool read(const Node& n, T& out, const ReadCtx& ctx, ReadFailure& f) {
    if (read_form(n, out, ctx, f)) return true;
    // Reached for a failure at any depth inside this record, not only when the node itself is of
    // the wrong kind.
    if (record_def<T>().null_as_unit_value) describe_null_as_unit(f);
    return false;
  }
  // An object is read by key and an array by position, each filling out directly, so after a
  // failure some members may already be changed.
  static bool read_form(const Node& n, T& out, const ReadCtx& ctx, ReadFailure& f) {
    if (n.kind == Node::Kind::object) return detail::read_record_object(n, out, ctx, f);
    if (n.kind == Node::Kind::array) return detail::read_record_array(n, 0, out, ctx, f, expecting());
    const bool hide = record_def<T>().hides_found_text;
    return fail_at(f, ctx, hide ? invalid_type_unquoted(n, expecting()) : invalid_type(n, expecting()), n.end);
  }
  static void write(const T& v, TextWriter& w) {
    w.begin_object();
    detail::write_record_fields(v, w);
    w.end_object();
  }
  static nlohmann::json to_value(const T& v) {
    auto out = nlohmann::json::object();
    detail::put_record_fields(v, out);
    return out;
  }
};

// Reads and writes an enumeration as its declared text. The position in the text list is cast
// straight to the enumerator, so the enumerators must count up from 0 in the order of the texts.
// In ErrorCode, "runtime.busy" is at position 3 and becomes RuntimeBusy; reordering only one of
// the two lists would change what stored text means.
template <JsonUnitEnum E>
struct Codec<E> {
  static std::string expecting() { return "string or map"; }
  static bool match(std::string_view text, E& out) {
    constexpr auto def = enum_def<E>();
    for (std::size_t i = 0; i < def.texts.size(); ++i) {
      if (def.texts[i] == text) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return false;
  }
  static std::string unknown(std::string_view text) {
    constexpr auto def = enum_def<E>();
    return unknown_variant(text, def.texts);
  }
  static bool read(const Node& n, E& out, const ReadCtx& ctx, ReadFailure& f) {
    if (n.kind == Node::Kind::string) {
      if (!match(n.s, out)) return fail_at(f, ctx, unknown(n.s), n.end);
      return true;
    }
    // The map form holds the text as its only key with null as the value, as in {"runtime.busy":
    // null}.
    if (n.kind == Node::Kind::object) {
      if (n.items.size() != 1) return fail_at(f, ctx, invalid_value("map", "map with a single key"), n.end);
      const TextPos key_pos = n.key_end.empty() ? TextPos{} : n.key_end[0];
      if (!match(n.keys[0], out)) return fail_at(f, ctx, unknown(n.keys[0]), key_pos);
      if (n.items[0].kind != Node::Kind::null)
        return fail_at(f, ctx, invalid_type(n.items[0], "unit"), n.items[0].end);
      return true;
    }
    // In-memory input gets the more general wording, as that is where expecting() is used.
    return fail_at(f, ctx, invalid_type(n, ctx.from_text ? "variant identifier" : expecting()), n.end);
  }
  static void write(E v, TextWriter& w) { w.string(enum_text(v)); }
  static nlohmann::json to_value(E v) { return std::string(enum_text(v)); }
};

// Reads and writes a variant whose alternatives are records, told apart by a tag stored among the
// record's own fields. The tag's position in the declared list is used as the variant index, so
// the list and the alternatives must be in the same order. Reading first finds the tag, then maps
// it to an index, then reads that one alternative.
template <JsonTagged T>
struct Codec<T> {
  using Variant = std::decay_t<decltype(as_variant(std::declval<T&>()))>;
  static constexpr std::size_t count = std::variant_size_v<Variant>;

  static std::string expecting() { return "internally tagged enum " + std::string(tagged_def<T>().name); }

  template <std::size_t I>
  static std::string variant_struct_text() {
    using V = std::variant_alternative_t<I, Variant>;
    return "struct variant " + std::string(tagged_def<T>().name) + "::" + std::string(record_def<V>().name);
  }

  // Reads alternative `index` from the object (or from the array after its tag).
  template <std::size_t... I>
  static bool read_variant(std::size_t index, const Node& n, T& out, const ReadCtx& ctx, ReadFailure& f,
                           std::index_sequence<I...>) {
    // Turns the runtime index into a compile-time one. As in with_field, the fold stops at the
    // match while ok carries the outcome of the read.
    bool ok = false;
    (void)((index == I ? (ok = read_one<I>(n, out, ctx, f), true) : false) || ...);
    return ok;
  }

  template <std::size_t I>
  static bool read_one(const Node& n, T& out, const ReadCtx& ctx, ReadFailure& f) {
    using V = std::variant_alternative_t<I, Variant>;
    V value{};
    // The object form has to pass over the tag key, or a record that refuses unknown fields would
    // reject it. The array form starts at element 1 because element 0 is the tag.
    const bool ok = n.kind == Node::Kind::object
                        ? detail::read_record_object(n, value, ctx, f, tagged_def<T>().tag)
                        : detail::read_record_array(n, 1, value, ctx, f, variant_struct_text<I>());
    if (!ok) return false;
    // Placed only after a complete read, so out keeps its former alternative when a field fails.
    as_variant(out).template emplace<I>(std::move(value));
    return true;
  }

  static bool read_tag(const Node& tag, std::size_t& index, const ReadCtx& ctx, ReadFailure& f) {
    constexpr auto def = tagged_def<T>();
    if (tag.kind != Node::Kind::string) return fail_at(f, ctx, invalid_type(tag, "variant identifier"), tag.end);
    for (std::size_t i = 0; i < def.variants.size(); ++i) {
      if (def.variants[i] == tag.s) {
        index = i;
        return true;
      }
    }
    return fail_at(f, ctx, unknown_variant(tag.s, def.variants), tag.end);
  }

  static bool read(const Node& n, T& out, const ReadCtx& ctx, ReadFailure& f) {
    constexpr auto def = tagged_def<T>();
    const Node* tag = nullptr;
    if (n.kind == Node::Kind::object) {
      // The tag may stand anywhere in the object. The search goes on after finding it so that a
      // second one is refused before any field is read.
      for (std::size_t k = 0; k < n.items.size(); ++k) {
        if (n.keys[k] != def.tag) continue;
        if (tag) return fail_at(f, ctx, duplicate_field(def.tag), n.key_end[k]);
        tag = &n.items[k];
      }
    } else if (n.kind == Node::Kind::array) {
      // An empty array leaves tag null and is reported below as a missing tag.
      if (!n.items.empty()) tag = &n.items[0];
    } else {
      return fail_at(f, ctx, invalid_type(n, expecting()), n.end);
    }
    if (!tag) return fail_at(f, ctx, missing_field(def.tag), n.end);
    std::size_t index = 0;
    if (!read_tag(*tag, index, ctx, f)) return false;
    return read_variant(index, n, out, ctx, f, std::make_index_sequence<count>{});
  }

  static void write(const T& v, TextWriter& w) {
    constexpr auto def = tagged_def<T>();
    const Variant& var = as_variant(v);
    w.begin_object();
    // The tag goes first, and the fields of the current alternative follow in the same object
    // rather than in a nested one.
    w.key(def.tag);
    w.string(def.variants[var.index()]);
    std::visit([&](const auto& alt) { detail::write_record_fields(alt, w); }, var);
    w.end_object();
  }

  static nlohmann::json to_value(const T& v) {
    constexpr auto def = tagged_def<T>();
    const Variant& var = as_variant(v);
    auto out = nlohmann::json::object();
    std::visit([&](const auto& alt) { detail::put_record_fields(alt, out); }, var);
    // Set after the fields, so the tag's text stands even if a field has the same key.
    out[std::string(def.tag)] = std::string(def.variants[var.index()]);
    return out;
  }
};

// ---- Entry points ----

// Reads T from a node tree; failures carry positions when `from_text`.
template <class T>
std::expected<T, ReadFailure> read_node(const Node& node, bool from_text) {
  // T must be default-constructible; the codec fills this value in place, and it is dropped on
  // failure.
  T value{};
  ReadFailure failure;
  if (!Codec<T>::read(node, value, ReadCtx{from_text}, failure)) return std::unexpected(std::move(failure));
  return value;
}

// Reads T from UTF-8 JSON text; a failure reads "{} at line {} column {}".
template <class T>
std::expected<T, std::string> from_json_text(std::string_view text) {
  // Syntax errors end here, before any type is looked at. The second step works on the finished
  // tree and reports with the same kind of positioned text.
  auto node = parse_node(text);
  if (!node) return std::unexpected(node.error().text());
  auto value = read_node<T>(*node, true);
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
}

// Reads T from an in-memory value (keys in ascending byte order); no positions.
template <class T>
std::expected<T, std::string> from_json_value(const nlohmann::json& json) {
  auto node = node_from_value(json);
  // Only the message is taken, as an in-memory value has no lines or columns.
  if (!node) return std::unexpected(std::move(node.error().message));
  auto value = read_node<T>(*node, false);
  if (!value) return std::unexpected(std::move(value.error().message));
  return std::move(*value);
}

// Compact JSON text: declaration order, no blanks, absent optionals as null.
template <class T>
std::string to_json_text(const T& value) {
  // The flag selects indentation: false gives the compact form, true the indented one.
  TextWriter w(false);
  Codec<T>::write(value, w);
  return w.take();
}

// Indented JSON text (two blanks per level), for texts made for people.
template <class T>
std::string to_json_indented(const T& value) {
  TextWriter w(true);
  Codec<T>::write(value, w);
  return w.take();
}

inline constexpr std::string_view invalid_utf8_write_error = "a string to write is not valid UTF-8";

// The writer of command results and stored JSON text. Refuses to produce text
// that would not read back (a string that is not valid UTF-8).
template <class T>
std::expected<std::string, std::string> to_json_string(const T& value) {
  TextWriter w(false);
  Codec<T>::write(value, w);
  // Validity is known only once the value has been written in full, so the text is built first and
  // discarded if a string was bad.
  if (!w.strings_valid()) return std::unexpected(std::string(invalid_utf8_write_error));
  return w.take();
}

// An in-memory value; its objects keep their keys in ascending byte order.
template <class T>
nlohmann::json to_json_value(const T& value) {
  // Goes past the TextWriter, so the UTF-8 check of to_json_string does not take place here.
  return Codec<T>::to_value(value);
}

}  // namespace morvane::json
