#include "app/headless_output.hpp"

#include "utils/json/text_writer.hpp"
#include "utils/utf8.hpp"

namespace morvane::app {

void HeadlessOutput::emit(std::string_view event, std::string payload_json) {
  std::string line = "{\"event\":";
  json::append_escaped(line, event);
  line += ",\"payload\":";
  line += payload_json.empty() ? std::string("null") : payload_json;
  line += '}';
  write_line(std::move(line));
}

void HeadlessOutput::write_answer(std::string_view id_json, const Answer& answer) {
  std::string line = "{\"id\":";
  line += id_json;
  line += answer.ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":";
  line += answer.json;
  line += '}';
  write_line(std::move(line));
}

void HeadlessOutput::write_line(std::string line) {
  // Texts quoted from outside bytes (a request line the JSON reader refused,
  // a name from a file) may hold bytes that are not UTF-8. They can only
  // stand inside strings, so replacing them keeps the line JSON that a
  // strict reader accepts.
  if (!validate_utf8(line)) line = decode_utf8_lossy(line);
  line += '\n';
  std::lock_guard lock(mutex_);
  // A reader that went away loses the line; the shell goes on to its orderly end.
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace morvane::app
