/*
 * Reads loosely shaped remote task JSON without failing on it: a missing or mistyped member
 * becomes nullptr or nullopt, so lookups chain without checks in between. The state text goes from
 * remote_task_state into classify_task_state, whose class decides whether a snapshot is final. A
 * snapshot keeps the whole task in raw, and later questions are answered from raw rather than from
 * the extracted state.
 */
#include "a2a/a2a_task_model.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "a2a/detail/thread_random.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"

namespace morvane::a2a {

namespace {

// The pointer leads into `object`, so it is valid only while that JSON lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string ascii_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  const auto* found = member(object, key);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool snapshot_is_final(const A2aTaskSnapshot& snapshot) {
  const auto* marked = member(snapshot.raw, "final");
  if (marked && marked->is_boolean() && marked->get<bool>()) return true;
  // NeedsInput counts as final as well as Completed and Failed. A task without a readable state
  // classes as Working and so is not final.
  return classify_task_state(snapshot.raw) != TaskStateClass::Working;
}

std::optional<std::string> remote_task_state(const nlohmann::json& task) {
  const auto* status = member(task, "status");
  if (!status) return std::nullopt;
  if (status->is_string()) return status->get<std::string>();
  return string_member(*status, "state");
}

A2aTaskSnapshot parse_a2a_task(nlohmann::json task) {
  A2aTaskSnapshot out;
  // All members are read before `task` is moved into raw; after the move there would be nothing
  // left to read.
  out.state = remote_task_state(task).value_or(kUnspecifiedState);
  // "id" wins even when it is not a string.
  out.id = member(task, "id") ? string_member(task, "id") : string_member(task, "taskId");
  out.context_id = string_member(task, "contextId");
  out.raw = std::move(task);
  return out;
}

TaskStateClass classify_task_state(const nlohmann::json& task) {
  // Case and surrounding blanks don't matter: " completed " is compared as "COMPLETED". A missing
  // or unlisted state falls through to Working.
  const std::string state = ascii_upper(std::string(trim_unicode_whitespace(remote_task_state(task).value_or(""))));
  for (const char* name : {"COMPLETED", "TASK_STATE_COMPLETED"})
    if (state == name) return TaskStateClass::Completed;
  for (const char* name : {"FAILED", "CANCELED", "CANCELLED", "REJECTED", "TASK_STATE_FAILED", "TASK_STATE_CANCELED",
                           "TASK_STATE_CANCELLED", "TASK_STATE_REJECTED"})
    if (state == name) return TaskStateClass::Failed;
  for (const char* name : {"INPUT_REQUIRED", "AUTH_REQUIRED", "TASK_STATE_INPUT_REQUIRED", "TASK_STATE_AUTH_REQUIRED"})
    if (state == name) return TaskStateClass::NeedsInput;
  return TaskStateClass::Working;
}

std::optional<std::string> parts_text(const nlohmann::json& parts) {
  if (!parts.is_array()) return std::nullopt;
  std::optional<std::string> out;
  for (const auto& part : parts) {
    const auto text = string_member(part, "text");
    if (!text) continue;
    const auto piece = trim_unicode_whitespace(*text);
    if (piece.empty()) continue;
    // The separator is written only once a piece exists, so blank parts leave no empty lines: "a",
    // " ", "b" gives "a\nb".
    if (out) {
      *out += '\n';
      *out += piece;
    } else {
      out = std::string(piece);
    }
  }
  return out;
}

const nlohmann::json* status_message_parts(const nlohmann::json& task) {
  const auto* status = member(task, "status");
  const auto* message = status ? member(*status, "message") : nullptr;
  return message ? member(*message, "parts") : nullptr;
}

std::string input_required_summary(const nlohmann::json& task) {
  // A status message whose parts hold no text falls through to "summary", which is returned
  // untrimmed.
  if (const auto* parts = status_message_parts(task))
    if (auto text = parts_text(*parts)) return *text;
  if (auto summary = string_member(task, "summary")) return *summary;
  return kDefaultInputSummary;
}

std::string new_message_id() {
  std::array<std::uint8_t, 16> bytes{};
  detail::fill_thread_random(bytes);
  // Sets the version digit to 4 and, in byte 8, the variant bits to binary 10: 0xAB becomes 0x4B
  // here, and 0xFF becomes 0xBF there.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string id = lower_hex(bytes);
  // Inserting from the back keeps the smaller offsets valid; the 32 digits become 36 characters
  // grouped 8-4-4-4-12.
  for (const std::size_t at : {20, 16, 12, 8}) id.insert(at, 1, '-');
  return id;
}

}  // namespace morvane::a2a
