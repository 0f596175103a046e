/*
 * Decodes an OpenAI reply into a ModelTurnResponse: usage, tool calls, answer text, response id
 * and the raw output list, kept as the native message that the request codec later sends back item
 * by item. The calls are decoded first, and one that fails ends the decoding with its error. The
 * other fields are optional and stay unset when the reply lacks them.
 */
#include <cstdint>

#include "model/codecs/openai_responses_codec.hpp"
#include "model/detail/codecs/counted_usage.hpp"
#include "model/detail/codecs/tool_search_match.hpp"
#include "model/records/json_members.hpp"
#include "utils/json/text_reader.hpp"

namespace morvane::model {

namespace {

// Takes a pointer so that the result of json_member can be passed in unchecked; null or a value of
// another type is simply no match.
bool is_text(const nlohmann::json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// The fallback is read whenever key yields no count, not just when key is missing.
std::optional<std::uint64_t> first_count(const nlohmann::json& usage, std::string_view key, std::string_view fallback) {
  if (auto count = json_count(json_member(usage, key))) return count;
  return json_count(json_member(usage, fallback));
}

// A missing details object gives nullopt and not 0, which keeps "not reported" apart from "none
// used".
std::optional<std::uint64_t> nested_count(const nlohmann::json& usage, std::string_view outer, std::string_view key) {
  const auto* details = json_member(usage, outer);
  return details == nullptr ? std::nullopt : json_count(json_member(*details, key));
}

std::optional<ModelUsage> decode_usage(const nlohmann::json& reply) {
  const auto* usage = json_member(reply, "usage");
  if (usage == nullptr) return std::nullopt;
  // The fallback names here and for the output are those of the Chat Completions API. The cached
  // and reasoning counts are read under their Responses names alone.
  const auto input = first_count(*usage, "input_tokens", "prompt_tokens");
  const auto cached = nested_count(*usage, "input_tokens_details", "cached_tokens");
  const auto output = first_count(*usage, "output_tokens", "completion_tokens");
  const auto reasoning = nested_count(*usage, "output_tokens_details", "reasoning_tokens");
  const auto total = json_count(json_member(*usage, "total_tokens"));
  return detail::counted_usage(input, cached, output, reasoning, total);
}

// Skips items that are not calls; the first failing call ends the iteration.
std::expected<std::vector<ModelToolCall>, std::string> model_response_function_calls(const nlohmann::json* output) {
  std::vector<ModelToolCall> calls;
  if (output == nullptr || !output->is_array()) return calls;
  for (const auto& item : *output) {
    const auto* type = json_member(item, "type");
    if (!is_text(type, "function_call") && !is_text(type, "tool_search_call")) continue;
    auto call = openai_tool_search_call(item);
    if (!call) return std::unexpected(call.error());
    calls.push_back(std::move(*call));
  }
  return calls;
}

}  // namespace

// A ready-made "output_text" wins, even an empty one. Otherwise the texts of the message items are
// joined by newlines, so parts "a" and "b" become two lines. nullopt means that no text part was
// found, while a single empty part gives an empty string.
std::optional<std::string> prompt_text_of_output(const nlohmann::json& reply) {
  if (const auto* text = json_member(reply, "output_text"); text != nullptr && text->is_string()) {
    return text->get<std::string>();
  }
  const auto* output = json_member(reply, "output");
  if (output == nullptr || !output->is_array()) return std::nullopt;
  std::optional<std::string> joined;
  for (const auto& item : *output) {
    if (!is_text(json_member(item, "type"), "message")) continue;
    const auto* content = json_member(item, "content");
    if (content == nullptr || !content->is_array()) continue;
    for (const auto& part : *content) {
      const auto* text = json_member(part, "text");
      // The text may also be an object that holds the string under "value".
      if (text != nullptr && !text->is_string()) text = json_member(*text, "value");
      if (text == nullptr || !text->is_string()) continue;
      if (joined) {
        joined->push_back('\n');
        joined->append(text->get_ref<const std::string&>());
      } else {
        joined = text->get<std::string>();
      }
    }
  }
  return joined;
}

// Decodes both kinds of call. A tool search must be marked for client execution and have a
// non-empty call_id, because its result is later recognized by that id; it takes the fixed name of
// the search tool. A function call needs only a text name, and without a text call_id the field
// stays unset.
std::expected<ModelToolCall, std::string> openai_tool_search_call(const nlohmann::json& item) {
  ModelToolCall call;
  const auto* call_id = json_member(item, "call_id");
  if (is_text(json_member(item, "type"), "tool_search_call")) {
    if (!is_text(json_member(item, "execution"), "client") || call_id == nullptr || !call_id->is_string() ||
        call_id->get_ref<const std::string&>().empty()) {
      return std::unexpected(std::string(tool_search_call_error));
    }
    call.name = std::string(capabilities_search_tool_name);
  } else {
    const auto* name = json_member(item, "name");
    if (name == nullptr || !name->is_string()) return std::unexpected(std::string(function_call_name_error));
    call.name = name->get<std::string>();
  }
  const auto* arguments = json_member(item, "arguments");
  // Absent and null arguments both mean a call without parameters, given as an empty object.
  if (arguments == nullptr || arguments->is_null()) {
    call.arguments = nlohmann::json::object();
  } else if (arguments->is_string()) {
    auto parsed = morvane::json::parse_json_text(arguments->get_ref<const std::string&>());
    // The rest of the reply stays usable: the model is told and may repair it.
    if (parsed) {
      call.arguments = std::move(*parsed);
    } else {
      // The text is kept as it came, and the flag is what marks it as unparsed: a string alone
      // could also be the value of valid JSON text such as "\"abc\"".
      call.arguments = *arguments;
      call.arguments_not_json = true;
    }
  } else {
    call.arguments = *arguments;
  }
  if (call_id != nullptr && call_id->is_string()) call.call_id = call_id->get<std::string>();
  return call;
}

std::expected<ModelTurnResponse, std::string> openai_response_output(const nlohmann::json& reply) {
  const auto* output = json_member(reply, "output");
  auto calls = model_response_function_calls(output);
  if (!calls) return std::unexpected(calls.error());
  ModelTurnResponse response;
  response.usage = decode_usage(reply);
  response.tool_calls = std::move(*calls);
  response.text = prompt_text_of_output(reply);
  if (const auto* id = json_member(reply, "id"); id != nullptr && id->is_string())
    response.response_id = id->get<std::string>();
  // With no output an empty array is stored, because the request codec refuses OpenAI items that
  // are not an array.
  response.message = NativeContent{ModelMessageRole::OpenAi, output != nullptr ? *output : nlohmann::json::array(), {}};
  return response;
}

}  // namespace morvane::model
