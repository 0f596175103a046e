// The headless shell's input: bytes split into request lines (an overlong
// line reported by its start), each line read as a request. An id the
// reader keeps is echoed into an answer line as it is, so it must be a JSON
// number.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "app/headless_request.hpp"
#include "app/request_lines.hpp"
#include "fuzz_input.hpp"
#include "utils/json/text_reader.hpp"

namespace {

using namespace morvane;

void check_echoed_id(const std::string& id) {
  if (id == "null") return;
  auto value = json::parse_json_text(id);
  if (!value || !value->is_number()) fuzz::property_violated("an echoed id is no JSON number");
}

void read_line(const app::RequestLines::Line& line) {
  if (line.kind == app::RequestLines::Line::Kind::overlong) {
    check_echoed_id(app::read_headless_request_id(line.text));
    return;
  }
  auto request = app::parse_headless_request(line.text);
  check_echoed_id(request ? request->id : request.error().id);
  if (request && !request->args.is_object()) fuzz::property_violated("args is no object");
}

void drain(app::RequestLines& lines) {
  while (auto line = lines.next()) read_line(*line);
}

int unread_bytes(int fd) {
  int count = 0;
  return ::ioctl(fd, FIONREAD, &count) == 0 ? count : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::FuzzInput input(data, size);
  const std::string_view text = input.rest();
  // Each piece is read out before the next is written, so the pipe never
  // fills; reading never waits (EAGAIN is "nothing yet" to the reader).
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return 0;
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  app::RequestLines lines(fuzz::chunk_size_for(text, 512));
  const std::size_t chunk = fuzz::chunk_size_for(text, 4096);
  for (std::size_t at = 0; at < text.size(); at += chunk) {
    const auto piece = text.substr(at, chunk);
    if (::write(ends[1], piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
    do {
      lines.fill(ends[0]);
      drain(lines);
    } while (unread_bytes(ends[0]) > 0);
  }
  ::close(ends[1]);
  while (lines.fill(ends[0])) drain(lines);
  drain(lines);
  ::close(ends[0]);
  return 0;
}
