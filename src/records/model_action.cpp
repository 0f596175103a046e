/*
 * Turns a process node's textual answer into a final output action, using the lenient JSON reader
 * and then insisting on an object.
 */
#include "records/model_action.hpp"

#include <fmt/format.h>

#include "records/model_output_json.hpp"

namespace morvane::records {

std::expected<ModelAction, std::string> process_node_model_action(std::string_view text) {
  auto value = parse_model_output_json(text, process_node_output_label);
  if (!value) return std::unexpected(std::move(value.error()));
  // Valid JSON is not enough: an array such as [1,2] parses but is refused here, naming its type.
  if (!value->is_object())
    return std::unexpected(fmt::format("Invalid {} JSON: invalid type: {}, expected a JSON object",
                                       process_node_output_label, value->type_name()));
  return FinalOutputAction{std::move(*value)};
}

}  // namespace morvane::records
