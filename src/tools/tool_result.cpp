/*
 * Brings a tool output into the common result shape: an object with a content array is kept, and
 * other outputs get a single text block.
 */
#include "tools/tool_result.hpp"

namespace morvane::tools {

nlohmann::json tool_result_from_output(nlohmann::json output, bool is_error) {
  if (output.is_object()) {
    if (const auto content = output.find("content"); content != output.end() && content->is_array()) {
      const auto own = output.find("isError");
      const bool own_error = own != output.end() && own->is_boolean() && own->get<bool>();
      // Either side can report the failure. An own flag that is not a boolean counts as false and
      // is overwritten.
      output["isError"] = is_error || own_error;
      return output;
    }
  }
  std::string text;
  if (output.is_string()) {
    text = output.get<std::string>();
  } else if (output.is_object()) {
    text = structured_result_text;
  } else {
    // Without the replace handler, dump would throw on invalid UTF-8. A null output becomes the
    // text "null".
    text = output.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  nlohmann::json result = {{"content", nlohmann::json::array({{{"type", "text"}, {"text", std::move(text)}}})},
                           {"isError", is_error}};
  if (output.is_object()) result["structuredContent"] = std::move(output);
  return result;
}

}  // namespace morvane::tools
