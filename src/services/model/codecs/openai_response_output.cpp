/*
 * Turns a parsed Responses reply into the program's own turn response. Tool calls are decoded
 * first, and one bad call fails the whole reply; usage, text and id are optional and simply stay
 * absent when missing or of the wrong kind. The raw output is kept beside the decoded parts as the
 * native message. Lookups go through small helpers that accept missing members, so they can be
 * chained without checks.
 */
#include <cstdint>

#include "services/model/codecs/openai_responses_codec.hpp"
#include "services/model/codecs/tool_search_match.hpp"
#include "utils/json/text_reader.hpp"

namespace morvane::model {

namespace {

using json = nlohmann::json;

// Returns null both for a missing key and for a value that is not an object. The pointer refers
// into the given value, so it must not outlive it.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

bool is_text(const json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// Only a non-negative whole number is a count; anything else reads as absent.
std::optional<std::uint64_t> token_count(const json* value) {
  if (value == nullptr) return std::nullopt;
  // Unsigned values are taken first, because those above the signed 64-bit maximum would not
  // survive the signed read below.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> first_count(const json& usage, std::string_view key, std::string_view fallback) {
  // The fallback is used also when the first key exists but holds no valid count, such as a
  // negative number.
  if (auto count = token_count(member(usage, key))) return count;
  return token_count(member(usage, fallback));
}

std::optional<std::uint64_t> nested_count(const json& usage, std::string_view outer, std::string_view key) {
  const auto* details = member(usage, outer);
  return details == nullptr ? std::nullopt : token_count(member(*details, key));
}

std::optional<ModelUsage> decode_usage(const json& reply) {
  const auto* usage = member(reply, "usage");
  if (usage == nullptr) return std::nullopt;
  const auto input = first_count(*usage, "input_tokens", "prompt_tokens");
  const auto cached = nested_count(*usage, "input_tokens_details", "cached_tokens");
  const auto output = first_count(*usage, "output_tokens", "completion_tokens");
  const auto reasoning = nested_count(*usage, "output_tokens_details", "reasoning_tokens");
  const auto total = token_count(member(*usage, "total_tokens"));
  // Usage without a single readable count is treated as absent. A count of zero is readable and
  // keeps the usage.
  if (!input && !cached && !output && !reasoning && !total) return std::nullopt;
  ModelUsage out;
  out.input_tokens = input;
  // The reply has one cached figure, which fills both cache fields; the input count likewise fills
  // all three input fields and is not reduced by the cached part.
  out.cached_input_tokens = cached;
  out.cache_read_input_tokens = cached;
  out.total_input_tokens = input;
  out.itpm_input_tokens = input;
  out.output_tokens = output;
  out.reasoning_tokens = reasoning;
  out.total_tokens = total;
  return out;
}

// Skips items that are not calls; the first failing call ends the iteration.
std::expected<std::vector<ModelToolCall>, std::string> model_response_function_calls(const json* output) {
  std::vector<ModelToolCall> calls;
  // A missing or non-array output means no calls, not an error.
  if (output == nullptr || !output->is_array()) return calls;
  for (const auto& item : *output) {
    const auto* type = member(item, "type");
    if (!is_text(type, "function_call") && !is_text(type, "tool_search_call")) continue;
    auto call = openai_tool_search_call(item);
    if (!call) return std::unexpected(call.error());
    calls.push_back(std::move(*call));
  }
  return calls;
}

}  // namespace

// Prefers the ready-made output_text string, even an empty one, and otherwise gathers the text
// parts of the message items.
std::optional<std::string> prompt_text_of_output(const json& reply) {
  if (const auto* text = member(reply, "output_text"); text != nullptr && text->is_string()) {
    return text->get<std::string>();
  }
  const auto* output = member(reply, "output");
  if (output == nullptr || !output->is_array()) return std::nullopt;
  // Stays empty until a text part is found, so a reply without text differs from one whose text is
  // the empty string.
  std::optional<std::string> joined;
  for (const auto& item : *output) {
    if (!is_text(member(item, "type"), "message")) continue;
    const auto* content = member(item, "content");
    if (content == nullptr || !content->is_array()) continue;
    for (const auto& part : *content) {
      const auto* text = member(part, "text");
      // The text may be a plain string or an object holding the string under "value"; both forms
      // are accepted.
      if (text != nullptr && !text->is_string()) text = member(*text, "value");
      if (text == nullptr || !text->is_string()) continue;
      if (joined) {
        // Parts are joined by a newline across all messages: "a" and "b" give "a", a newline and
        // "b".
        joined->push_back('\n');
        joined->append(text->get_ref<const std::string&>());
      } else {
        joined = text->get<std::string>();
      }
    }
  }
  return joined;
}

// Decodes both call kinds into the same structure. A tool search call gets a fixed name and must
// carry a call id; a function call must bring its own name, while its id may be missing.
std::expected<ModelToolCall, std::string> openai_tool_search_call(const json& item) {
  ModelToolCall call;
  const auto* call_id = member(item, "call_id");
  if (is_text(member(item, "type"), "tool_search_call")) {
    // Only a search to be executed by the client, with a non-empty string id, is accepted.
    if (!is_text(member(item, "execution"), "client") || call_id == nullptr || !call_id->is_string() ||
        call_id->get_ref<const std::string&>().empty()) {
      return std::unexpected(std::string(tool_search_call_error));
    }
    call.name = std::string(capabilities_search_tool_name);
  } else {
    const auto* name = member(item, "name");
    if (name == nullptr || !name->is_string()) return std::unexpected(std::string(function_call_name_error));
    call.name = name->get<std::string>();
  }
  const auto* arguments = member(item, "arguments");
  if (arguments == nullptr || arguments->is_null()) {
    // Missing and null arguments both become an empty object.
    call.arguments = json::object();
  } else if (arguments->is_string()) {
    // Arguments sent as a string are JSON text and are parsed here, so an empty or broken string
    // is passed on as the parser's error. Any other JSON value is taken unchanged.
    auto parsed = morvane::json::parse_json_text(arguments->get_ref<const std::string&>());
    if (!parsed) return std::unexpected(parsed.error());
    call.arguments = std::move(*parsed);
  } else {
    call.arguments = *arguments;
  }
  if (call_id != nullptr && call_id->is_string()) call.call_id = call_id->get<std::string>();
  return call;
}

std::expected<ModelTurnResponse, std::string> openai_response_output(const json& reply) {
  const auto* output = member(reply, "output");
  auto calls = model_response_function_calls(output);
  // Returning before anything else is filled in means the caller never gets a response with only
  // some of its calls.
  if (!calls) return std::unexpected(calls.error());
  ModelTurnResponse response;
  response.usage = decode_usage(reply);
  response.tool_calls = std::move(*calls);
  response.text = prompt_text_of_output(reply);
  if (const auto* id = member(reply, "id"); id != nullptr && id->is_string())
    response.response_id = id->get<std::string>();
  // The output goes in undecoded, including items skipped above; a reply without output gives an
  // empty array.
  response.message = NativeContent{ModelMessageRole::OpenAi, output != nullptr ? *output : json::array(), {}};
  return response;
}

}  // namespace morvane::model
