/*
 * Provides sample records for the JSON tests. Each plain struct is paired with a function taking
 * Of<T>, the overload that tells the codec which keys belong to which members; EditCommand uses
 * json_tagged to choose among whole records instead. The order of a field list matters: it fixes
 * the positional form, the order of written keys and which missing field is named first. Tests
 * compare complete messages and texts, so changing a key, default, order or strictness here breaks
 * expectations elsewhere.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json/enums.hpp"
#include "utils/json/record.hpp"

// Records declared the way the application's records are, for the tests.
namespace morvane::json::test_records {

struct StepCursor {
  std::string created_at;
  std::string id;
};
// Positional input follows this list, so ["t","c"] gives created_at "t" and id "c".
inline auto json_record(Of<StepCursor>) {
  return record<StepCursor>("StepCursor", field(&StepCursor::created_at, "createdAt"), field(&StepCursor::id, "id"));
}

struct Triple {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t c = 0;
};
inline auto json_record(Of<Triple>) {
  return record<Triple>("Triple", field(&Triple::a, "a"), field(&Triple::b, "b"), field(&Triple::c, "c"));
}

struct One {
  std::string id;
};
inline auto json_record(Of<One>) { return record<One>("One", field(&One::id, "id")); }

// Every presence class and several value kinds.
struct Mixed {
  std::string name;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::uint64_t count = 0;
  std::optional<FileAccessTier> tier;
};
// The optional members note and tier may be left out of an object without or_default, but not out
// of the positional form. The default 7 for count differs from the initializer 0 on purpose of the
// checks: it shows which of the two a missing key yields.
inline auto json_record(Of<Mixed>) {
  return record<Mixed>("Mixed", field(&Mixed::name, "name"), field(&Mixed::note, "note"),
                       field(&Mixed::tags, "tags").or_default(), field(&Mixed::count, "count").or_default(7),
                       field(&Mixed::tier, "tier"));
}

struct StrictGrant {
  std::string id;
  std::string path;
  bool recursive = false;
};
// Without strict, a misspelled key such as Recursive would be skipped and recursive would quietly
// stay false.
inline auto json_record(Of<StrictGrant>) {
  return record<StrictGrant>("StrictGrant", field(&StrictGrant::id, "id"), field(&StrictGrant::path, "path"),
                             field(&StrictGrant::recursive, "recursive").or_default(false))
      .strict();
}

struct Empty {};
// With no fields and strict, {"x":1} is refused, and the message has no names to suggest.
inline auto json_record(Of<Empty>) { return record<Empty>("Empty").strict(); }

struct PrepareResult {
  std::string report_url;
  std::optional<std::string> enterprise_url;
};
// Both keys fill one member, so giving both counts as a duplicate, reported under the main key.
inline auto json_record(Of<PrepareResult>) {
  return record<PrepareResult>("PrepareResult", field(&PrepareResult::report_url, "reportUrl").alt("report_url"),
                               field(&PrepareResult::enterprise_url, "enterpriseUrl").alt("enterprise_url"));
}

struct Numbers {
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  bool flag = false;
};
// Defaults on all the fields let a test supply one number alone, without a missing field hiding
// the failure it looks for.
inline auto json_record(Of<Numbers>) {
  return record<Numbers>("Numbers", field(&Numbers::u32, "u32").or_default(), field(&Numbers::u64, "u64").or_default(),
                         field(&Numbers::i64, "i64").or_default(), field(&Numbers::f64, "f64").or_default(),
                         field(&Numbers::flag, "flag").or_default());
}

struct Outer {
  std::string id;
  std::optional<StepCursor> cursor;
  std::vector<StepCursor> items;
  std::map<std::string, std::uint32_t> counts;
  nlohmann::json payload;
};
// Only id is required. The cursor may be absent because it is optional, the rest because of
// or_default.
inline auto json_record(Of<Outer>) {
  return record<Outer>("Outer", field(&Outer::id, "id"), field(&Outer::cursor, "cursor"),
                       field(&Outer::items, "items").or_default(), field(&Outer::counts, "counts").or_default(),
                       field(&Outer::payload, "payload").or_default());
}

// Absent key, null and a value are three different inputs.
struct SecretInput {
  std::string name;
  // The outer optional is empty when the key is absent; the outer set with the inner empty means
  // null.
  std::optional<std::optional<std::string>> secret_value;
};
inline auto json_record(Of<SecretInput>) {
  return record<SecretInput>("SecretInput", field(&SecretInput::name, "name"),
                             field(&SecretInput::secret_value, "secretValue"));
}

struct QualityResult {
  std::string step;
  std::optional<DesktopQualityFailureCategory> failure_category;
};
// Keys are matched exactly and this one has an underscore. The record is not strict, so
// failureCategory would be skipped and the optional member left empty.
inline auto json_record(Of<QualityResult>) {
  return record<QualityResult>("QualityResult", field(&QualityResult::step, "step"),
                               field(&QualityResult::failure_category, "failure_category").skip_if_absent());
}

struct RunState {
  std::uint32_t turn = 0;
  std::optional<RunMode> run_mode;
};
inline auto json_record(Of<RunState>) {
  return record<RunState>("RunState", field(&RunState::turn, "turn"), field(&RunState::run_mode, "runMode"));
}

// An internally tagged enumeration with strict variants.
struct MoveNode {
  std::string node_id;
  double x = 0;
  double y = 0;
};
// Strict refuses unknown fields, yet the tag kind is accepted beside these when the record is read
// as part of EditCommand.
inline auto json_record(Of<MoveNode>) {
  return record<MoveNode>("MoveNode", field(&MoveNode::node_id, "nodeId"), field(&MoveNode::x, "x"),
                          field(&MoveNode::y, "y"))
      .strict();
}
struct RemoveNode {
  std::string node_id;
};
inline auto json_record(Of<RemoveNode>) {
  return record<RemoveNode>("RemoveNode", field(&RemoveNode::node_id, "nodeId")).strict();
}
struct SetTitle {
  std::string title;
};
inline auto json_record(Of<SetTitle>) { return record<SetTitle>("SetTitle", field(&SetTitle::title, "title")).strict(); }

// Deriving gives the variant a type of its own for Of<EditCommand>; the inherited constructors let
// a MoveNode convert to it directly.
struct EditCommand : std::variant<MoveNode, RemoveNode, SetTitle> {
  using variant::variant;
};
// Names are paired with the variant's alternatives by position: moveNode is index 0, MoveNode.
// Reordering one list without the other would attach tags to the wrong records.
constexpr auto json_tagged(Of<EditCommand>) {
  return tagged<EditCommand>("EditCommand", "kind", {"moveNode", "removeNode", "setTitle"});
}

struct EditBatch {
  std::vector<EditCommand> commands;
};
inline auto json_record(Of<EditBatch>) {
  return record<EditBatch>("EditBatch", field(&EditBatch::commands, "commands"));
}

}  // namespace morvane::json::test_records

namespace morvane::json::test_records {

struct TwoStrings {
  std::string a;
  std::string b;
};
// Two members of the same type let a test give both a wrong value and see which is visited first.
inline auto json_record(Of<TwoStrings>) {
  return record<TwoStrings>("TwoStrings", field(&TwoStrings::a, "a"), field(&TwoStrings::b, "b"));
}

}  // namespace morvane::json::test_records

namespace morvane::json::test_records {

// A record that holds records of its own kind.
struct TreeField {
  std::string name;
  // A vector may be declared with the still incomplete TreeField as its element type; holding the
  // child directly could not compile.
  std::vector<TreeField> children;
};
inline auto json_record(Of<TreeField>) {
  // The default lets a leaf omit children, which ends the recursion.
  return record<TreeField>("TreeField", field(&TreeField::name, "name"),
                           field(&TreeField::children, "children").or_default());
}

}  // namespace morvane::json::test_records
