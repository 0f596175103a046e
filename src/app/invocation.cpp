/*
 * Builds both kinds of Answer: a success takes its JSON text as given, while a failure turns plain
 * text into an escaped JSON string.
 */
#include "app/invocation.hpp"

#include <fmt/format.h>

#include "utils/json/text_writer.hpp"

namespace morvane::app {

Answer ok_answer(std::string value_json) { return Answer{true, std::move(value_json)}; }

Answer error_answer(std::string_view text) {
  Answer answer{false, {}};
  json::append_escaped(answer.json, text);
  return answer;
}

std::string command_not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

}  // namespace morvane::app
