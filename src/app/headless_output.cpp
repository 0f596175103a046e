#include "app/headless_output.hpp"

#include "utils/json/text_writer.hpp"
#include "utils/utf8.hpp"

namespace morvane::app {

namespace {

// Texts quoted from outside bytes (a request line the JSON reader refused, a
// name from a file) may hold bytes that are not UTF-8. They can only stand
// inside strings, so replacing them keeps the line JSON that a strict reader
// accepts. Pieces meet at ASCII bytes, so each can be mended on its own.
std::string_view mended(std::string_view piece, std::string& storage) {
  if (validate_utf8(piece)) return piece;
  storage = decode_utf8_lossy(piece);
  return storage;
}

}  // namespace

void HeadlessOutput::emit(std::string_view event, std::string payload_json) {
  std::string head = "{\"event\":";
  json::append_escaped(head, event);
  head += ",\"payload\":";
  write_line(head, payload_json.empty() ? std::string_view("null") : std::string_view(payload_json));
}

void HeadlessOutput::write_answer(std::string_view id_json, const Answer& answer) {
  std::string head = "{\"id\":";
  head += id_json;
  head += answer.ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":";
  write_line(head, answer.json);
  if (first_answer_hook_) std::call_once(first_answer_, first_answer_hook_);
}

void HeadlessOutput::write_line(std::string_view head, std::string_view value) {
  // The value, often the largest part, is written where it is, not copied
  // into a line first.
  std::string head_storage;
  std::string value_storage;
  head = mended(head, head_storage);
  value = mended(value, value_storage);
  std::lock_guard lock(mutex_);
  // A reader that went away loses the line; the shell goes on to its orderly end.
  std::fwrite(head.data(), 1, head.size(), out_);
  std::fwrite(value.data(), 1, value.size(), out_);
  std::fwrite("}\n", 1, 2, out_);
  std::fflush(out_);
}

}  // namespace morvane::app
