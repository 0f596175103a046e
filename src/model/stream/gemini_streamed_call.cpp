/*
 * Assembles one function call from pieces that arrive as separate stream parts. accept opens a
 * call on a named part marked to continue, writes the values of later nameless parts into its
 * args, and reports whether the part was a piece, was taken in or closed the call. Each partial
 * value travels from partial_value to the slot that path_steps and path_slot find. The object
 * holds one call at a time, so a pending call must be taken before another named part is offered.
 */
#include "model/stream/gemini_streamed_call.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/stream/stream_delta.hpp"

namespace morvane::model {

namespace {

// Only a JSON boolean true continues; a missing flag or the text "true" counts as the end.
bool continues(const nlohmann::json& value) {
  const nlohmann::json* flag = json_member(value, "willContinue");
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

std::string bad_path(std::string_view path) {
  return fmt::format("Gemini streamed function arguments use an unsupported path '{}'.", path);
}

// One step of a path: a member name, or an array index.
struct PathStep {
  std::string name;
  // When set, the step is an array index and the name is left empty.
  std::optional<std::size_t> index;
};

// "$", then ".name", "['name']" or "[index]" steps.
std::expected<std::vector<PathStep>, std::string> path_steps(std::string_view path) {
  // Any other start is refused, as is text after "$" that opens neither a "." nor a "[" step.
  if (!path.starts_with('$')) return std::unexpected(bad_path(path));
  std::vector<PathStep> steps;
  std::size_t at = 1;
  // "$.a['b.c'][0]" gives the steps "a", "b.c" and index 0: the dotted name stops at the "[",
  // while the quoted one keeps its dot.
  while (at < path.size()) {
    if (path[at] == '.') {
      const auto end = path.find_first_of(".[", at + 1);
      const auto name = path.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
      // Refuses "$." and "$..a", which would otherwise name an empty member.
      if (name.empty()) return std::unexpected(bad_path(path));
      steps.push_back({std::string(name), std::nullopt});
      at = end == std::string_view::npos ? path.size() : end;
    } else if (path[at] == '[') {
      const auto close = path.find(']', at);
      if (close == std::string_view::npos) return std::unexpected(bad_path(path));
      const auto inner = path.substr(at + 1, close - at - 1);
      // The size check keeps a lone quote, which is its own front and back, from passing as a
      // quoted name.
      if (inner.size() >= 2 && (inner.front() == '\'' || inner.front() == '"') && inner.back() == inner.front()) {
        steps.push_back({std::string(inner.substr(1, inner.size() - 2)), std::nullopt});
      } else {
        std::size_t index = 0;
        const auto [end, error] = std::from_chars(inner.data(), inner.data() + inner.size(), index);
        // The whole text between the brackets must be one number in range, so "[]", "[-1]", "[1x]"
        // and an index too large for size_t are refused.
        if (inner.empty() || error != std::errc{} || end != inner.data() + inner.size()) {
          return std::unexpected(bad_path(path));
        }
        steps.push_back({std::string(), index});
      }
      at = close + 1;
    } else {
      return std::unexpected(bad_path(path));
    }
  }
  // A bare "$" would name the args object itself and let a single value replace all arguments.
  if (steps.empty()) return std::unexpected(bad_path(path));
  return steps;
}

// The value a path names inside `args`, made (null) where missing. None when
// a step meets a value of the other kind, or an index lies past an array's
// end: arrays grow one element at a time, so that a short path cannot make
// a huge array.
nlohmann::json* path_slot(nlohmann::json& args, const std::vector<PathStep>& steps) {
  // Walks down from args, and a null met on the way becomes the container the next step needs. For
  // steps "a", 0, "b" on an empty object, "a" turns into an array, its new element into an object,
  // and "b" is left null for the caller to fill. Containers made before a failing step stay in
  // args.
  nlohmann::json* at = &args;
  for (const PathStep& step : steps) {
    if (step.index) {
      if (at->is_null()) *at = nlohmann::json::array();
      // With two elements, index 2 appends one and index 3 is refused.
      if (!at->is_array() || *step.index > at->size()) return nullptr;
      if (*step.index == at->size()) at->push_back(nullptr);
      at = &(*at)[*step.index];
    } else {
      if (at->is_null()) *at = nlohmann::json::object();
      if (!at->is_object()) return nullptr;
      at = &(*at)[step.name];
    }
  }
  return at;
}

// The value of one partial argument, in the shapes of a protocol Value.
std::optional<nlohmann::json> partial_value(const nlohmann::json& entry) {
  // The first key present in this order wins. No value at all means the entry carries nothing,
  // which the caller must tell apart from an explicit JSON null.
  for (const std::string_view key : {"stringValue", "numberValue", "boolValue", "structValue", "listValue"}) {
    if (const nlohmann::json* value = json_member(entry, key)) return *value;
  }
  if (json_member(entry, "nullValue") != nullptr) return nlohmann::json(nullptr);
  return std::nullopt;
}

}  // namespace

bool GeminiStreamedCall::starts_call(const nlohmann::json& part) {
  const nlohmann::json* call = json_member(part, "functionCall");
  return call != nullptr && call->is_object() && json_text_member(*call, "name") != nullptr;
}

// On an error the pending call stays as far as it was filled, so the caller should end the stream
// and not take it.
std::expected<GeminiStreamedCall::Step, std::string> GeminiStreamedCall::accept(const nlohmann::json& part) {
  const nlohmann::json* call = json_member(part, "functionCall");
  if (call == nullptr || !call->is_object()) return Step::NotPiece;

  if (starts_call(part)) {
    // A named call without the mark is already whole and goes back to the caller untouched.
    if (!continues(*call)) return Step::NotPiece;
    nlohmann::json started = part;
    // The mark belongs to the streaming form; the assembled part must read like a call that came
    // in one piece.
    started["functionCall"].erase("willContinue");
    if (!started["functionCall"].contains("args")) started["functionCall"]["args"] = nlohmann::json::object();
    part_ = std::move(started);
    // A path left over from an earlier call must not make the first text of this one append.
    continued_path_.reset();
    if (const nlohmann::json* partial = json_member(*call, "partialArgs")) {
      if (auto applied = apply_partial_args(*partial); !applied) return std::unexpected(applied.error());
    }
    return Step::Pending;
  }
  if (!part_) return Step::NotPiece;  // a nameless call of its own: the decoder refuses it

  if (const nlohmann::json* partial = json_member(*call, "partialArgs")) {
    // Runs before the closing check below, because the closing piece may carry values too.
    if (auto applied = apply_partial_args(*partial); !applied) return std::unexpected(applied.error());
  }
  // The signature sits beside functionCall, not in it, and a later one replaces an earlier one.
  if (const std::string* signature = json_text_member(part, "thoughtSignature")) {
    (*part_)["thoughtSignature"] = *signature;
  }
  return continues(*call) ? Step::Pending : Step::Completed;
}

// Needs part_ to be set. Entries are applied in order, and those before a failing one stay
// applied.
std::expected<void, std::string> GeminiStreamedCall::apply_partial_args(const nlohmann::json& partial_args) {
  if (!partial_args.is_array()) return {};
  nlohmann::json& args = (*part_)["functionCall"]["args"];
  if (!args.is_object()) args = nlohmann::json::object();
  for (const nlohmann::json& entry : partial_args) {
    const std::string* path = json_text_member(entry, "jsonPath");
    // An entry without a path or a value is skipped and leaves the growing path as it was.
    if (path == nullptr) continue;
    auto steps = path_steps(*path);
    if (!steps) return std::unexpected(steps.error());
    auto value = partial_value(entry);
    if (!value) continue;
    nlohmann::json* slot = path_slot(args, *steps);
    if (slot == nullptr) return std::unexpected(bad_path(*path));
    // A text value marked "willContinue" grows with the next piece of the same path.
    if (value->is_string() && continued_path_ == *path && slot->is_string()) {
      // "Hel" marked to continue and then "lo" on the same path give "Hello"; without the mark on
      // the first piece, "lo" would replace it.
      slot->get_ref<std::string&>() += value->get_ref<const std::string&>();
    } else {
      *slot = std::move(*value);
    }
    // Only the latest path is remembered, so an entry for another path ends the growth of the one
    // before.
    continued_path_ = continues(entry) ? std::optional<std::string>(*path) : std::nullopt;
  }
  return {};
}

// Call only while pending() is true, as the optional is read unchecked. The reset is needed
// because a moved-from optional still holds a value and would keep reporting a pending call.
nlohmann::json GeminiStreamedCall::take_completed() {
  nlohmann::json completed = std::move(*part_);
  part_.reset();
  continued_path_.reset();
  return completed;
}

}  // namespace morvane::model
