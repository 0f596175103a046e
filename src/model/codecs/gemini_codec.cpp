/*
 * Builds the request body for one turn by walking the messages in order and sorting them into two
 * lists, the conversation contents and the system parts, then adding the endpoint's generation
 * settings, safety settings and tools. A text or native message gives at most one entry, while a
 * run of consecutive tool results is folded into a single user entry and checked against the
 * native Gemini message directly before it. The first failure ends the work, and no partial body
 * is returned.
 */
#include "model/codecs/gemini_codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "model/codecs/native_media.hpp"
#include "model/codecs/openai_responses_codec.hpp"
#include "model/records/json_members.hpp"
#include "utils/text.hpp"

namespace morvane::model {

namespace {

// Matching is exact and case sensitive, so "image/PNG" or "image/png;charset=x" is not found here
// and its medium is described in a text part instead.
constexpr std::array<std::string_view, 19> inline_media_types = {
    "image/png",  "image/jpeg", "image/webp", "image/heic",  "image/heif", "audio/wav", "audio/x-wav",
    "audio/mp3",  "audio/mpeg", "audio/aac",  "audio/ogg",   "audio/m4a",  "audio/l16", "audio/aiff",
    "audio/flac", "audio/opus", "audio/alaw", "audio/mulaw", "audio/webm"};

// Copied from the top level of the config over "generationConfig", in order.
constexpr std::array<std::string_view, 8> generation_settings = {"temperature",      "topP",          "topK",
                                                                 "maxOutputTokens",  "stopSequences", "thinkingConfig",
                                                                 "responseMimeType", "responseSchema"};

bool is_blank_part(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

nlohmann::json text_part(std::string text) { return nlohmann::json{{"text", std::move(text)}}; }

std::unexpected<std::string> gemini_failure(std::string_view text) { return std::unexpected(std::string(text)); }

// Only a to z change, so the bytes of multi-byte characters pass through and the locale plays no
// part.
std::string ascii_upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
  return text;
}

// JSON schema allows a list of types, so ["string", "null"] becomes ["STRING", "NULL"]; a value
// that is neither text nor a list is returned as it came.
nlohmann::json gemini_type(const nlohmann::json& type) {
  if (type.is_string()) return ascii_upper(type.get<std::string>());
  if (type.is_array()) {
    auto out = nlohmann::json::array();
    for (const auto& element : type) out.push_back(gemini_type(element));
    return out;
  }
  return type;
}

// The omitted text stands in for the medium, and its data URL is then not read at all, so an
// unusable URL fails the turn only when nothing was omitted.
std::expected<nlohmann::json, std::string> input_media_part(const ModelInputMedia& medium) {
  if (medium.omitted) return text_part(*medium.omitted);
  return gemini_media_part(medium.data_url);
}

// Everything the walk over the messages builds.
struct Encoding {
  // Entries keep the message order. System parts gather separately, so a system message late in
  // the history still ends up in system_instruction, after the request's own instructions.
  nlohmann::json contents = nlohmann::json::array();
  nlohmann::json system_parts = nlohmann::json::array();
};

// The service takes only an object as a function's response: any other
// output is wrapped under the key its reading rules give it.
nlohmann::json function_response_value(const ModelToolResult& result) {
  // The error flag picks the key only for wrapped outputs: the text "no file" with the flag set
  // becomes {"error": "no file"}, while an object is sent unchanged.
  if (result.output.is_object()) return result.output;
  return nlohmann::json{{result.is_error ? "error" : "output", result.output}};
}

void add_system_text(Encoding& encoding, const std::string& text) {
  if (!is_blank_part(text)) encoding.system_parts.push_back(text_part(text));
}

std::expected<void, std::string> add_text_entry(Encoding& encoding, ModelMessageRole role, const std::string& text,
                                                const std::vector<ModelInputMedia>& media) {
  auto parts = nlohmann::json::array();
  if (!is_blank_part(text)) parts.push_back(text_part(text));
  if (role == ModelMessageRole::User) {
    for (const auto& medium : media) {
      auto part = input_media_part(medium);
      if (!part) return std::unexpected(part.error());
      parts.push_back(std::move(*part));
    }
  }
  // Every entry carries at least one part: a blank message without media becomes a single {"text":
  // ""} instead of an empty list.
  if (parts.empty()) parts.push_back(text_part(""));
  encoding.contents.push_back(
      nlohmann::json{{"role", role == ModelMessageRole::User ? "user" : "model"}, {"parts", std::move(parts)}});
  return {};
}

std::expected<void, std::string> encode_text(Encoding& encoding, const TextContent& text) {
  switch (text.role) {
    case ModelMessageRole::System:
      if (!text.media.empty()) return gemini_failure(gemini_system_media_error);
      add_system_text(encoding, text.content);
      return {};
    case ModelMessageRole::User:
    case ModelMessageRole::Assistant:
      return add_text_entry(encoding, text.role, text.content, text.media);
    case ModelMessageRole::Gemini:
      // A Gemini turn has to arrive as NativeContent with its kept parts, so plain text under this
      // role is refused.
      return gemini_failure(gemini_journal_item_error);
    case ModelMessageRole::OpenAi:
    case ModelMessageRole::Anthropic:
    case ModelMessageRole::ToolResult:
      break;
  }
  return gemini_failure(foreign_history_error);
}

std::expected<void, std::string> encode_native(Encoding& encoding, const Content& message,
                                               const NativeContent& native) {
  switch (native.provider) {
    case ModelMessageRole::Gemini:
      // The stored item goes back whole, including parts and ids that nothing here reads.
      encoding.contents.push_back(native.items);
      return {};
    case ModelMessageRole::System:
      add_system_text(encoding, model_tool_result_value(message));
      return {};
    case ModelMessageRole::User:
    case ModelMessageRole::Assistant:
      return add_text_entry(encoding, native.provider, model_tool_result_value(message), {});
    case ModelMessageRole::OpenAi:
    case ModelMessageRole::Anthropic:
    case ModelMessageRole::ToolResult:
      break;
  }
  return gemini_failure(foreign_history_error);
}

// The function responses of a run of tool results, paired with the calls of
// the native Gemini message before them.
std::expected<void, std::string> encode_result_group(Encoding& encoding, const Content* previous,
                                                     const std::vector<const ModelToolResult*>& results) {
  // previous is null when the results open the history, and points at something else when another
  // message stands between the calls and their results. Both cases fail, because the pairing below
  // needs the original functionCall parts.
  const auto* native = previous != nullptr ? std::get_if<NativeContent>(previous) : nullptr;
  if (native == nullptr || native->provider != ModelMessageRole::Gemini)
    return gemini_failure(gemini_native_group_error);
  const auto* parts = json_member(native->items, "parts");
  if (parts == nullptr || !parts->is_array()) return gemini_failure(gemini_native_parts_error);

  // Points into native->items, in part order with other parts left out; a position in this list is
  // the index used for call_ids, taken and call_index.
  std::vector<const nlohmann::json*> calls;
  for (const auto& part : *parts) {
    if (const auto* call = json_member(part, "functionCall")) calls.push_back(call);
  }
  const auto count = calls.size();
  // Equal counts together with the taken check below mean that each call is answered exactly once.
  // With two calls, two results that both name the first one pass here but fail at the second
  // result.
  if (count != results.size()) return gemini_failure(gemini_group_incomplete_error);

  struct Answer {
    std::size_t call_index;
    nlohmann::json parts;
  };
  std::vector<Answer> answers;
  std::vector<bool> taken(count, false);
  bool every_call_has_id = true;
  for (const auto* call : calls) every_call_has_id = every_call_has_id && json_member(*call, "id") != nullptr;

  for (const auto* result : results) {
    std::optional<std::size_t> index;
    // A non-empty call_ids list decides alone, and ids inside the parts are consulted only when it
    // is empty. It is read by position: call_ids[1] belongs to the second functionCall part.
    if (!native->call_ids.empty()) {
      const auto found = std::ranges::find(native->call_ids, result->call_id);
      if (found != native->call_ids.end()) index = static_cast<std::size_t>(found - native->call_ids.begin());
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        const auto* id = json_text_member(*calls[i], "id");
        if (id != nullptr && *id == result->call_id) {
          index = i;
          break;
        }
      }
    }
    if (!index) return gemini_failure(gemini_no_association_error);
    const auto j = *index;
    // call_ids can be longer than the list of functionCall parts, and an index past the end would
    // overrun calls and taken below.
    if (j >= count) return gemini_failure(gemini_identity_mismatch_error);
    const auto* name = json_text_member(*calls[j], "name");
    if (name == nullptr || *name != result->name || taken[j]) return gemini_failure(gemini_identity_mismatch_error);
    taken[j] = true;

    nlohmann::json response = {{"name", result->name}, {"response", function_response_value(*result)}};
    // The id is copied from the call, not from the result, so a call without one gets a response
    // without one even when call_ids supplied the match.
    if (const auto* id = json_member(*calls[j], "id")) response["id"] = *id;
    auto answer_parts = nlohmann::json::array({nlohmann::json{{"functionResponse", std::move(response)}}});
    // Media stay in the same Answer as their functionResponse, so sorting the answers cannot
    // separate them.
    for (const auto& medium : result->media) {
      auto part = input_media_part(medium);
      if (!part) return std::unexpected(part.error());
      answer_parts.push_back(std::move(*part));
    }
    answers.push_back(Answer{j, std::move(answer_parts)});
  }

  // Without ids Gemini pairs responses with calls by position.
  if (!every_call_has_id) {
    // Results for the second call and then the first carry indexes 1 and 0, and are put back as 0,
    // 1. A single call without an id is enough to reorder the whole group; when every call has
    // one, the results keep their own order.
    std::ranges::stable_sort(answers, {}, &Answer::call_index);
  }
  auto entry_parts = nlohmann::json::array();
  for (auto& answer : answers) {
    for (auto& part : answer.parts) entry_parts.push_back(std::move(part));
  }
  encoding.contents.push_back(nlohmann::json{{"role", "user"}, {"parts", std::move(entry_parts)}});
  return {};
}

std::expected<Encoding, std::string> encode_messages(const ModelTurnRequest& request) {
  Encoding encoding;
  if (request.instructions) {
    const auto trimmed = trim_unicode_whitespace(*request.instructions);
    if (!trimmed.empty()) encoding.system_parts.push_back(text_part(std::string(trimmed)));
  }
  const Content* previous = nullptr;
  const auto& messages = request.messages;
  // The index advances inside the body because a run of tool results consumes several messages in
  // one pass. group and previous hold pointers into request.messages, which stays unchanged during
  // the walk.
  for (std::size_t i = 0; i < messages.size();) {
    if (std::holds_alternative<ToolResultContent>(messages[i])) {
      std::vector<const ModelToolResult*> group;
      while (i < messages.size() && std::holds_alternative<ToolResultContent>(messages[i])) {
        group.push_back(&std::get<ToolResultContent>(messages[i]).result);
        ++i;
      }
      if (auto done = encode_result_group(encoding, previous, group); !done) return std::unexpected(done.error());
      previous = nullptr;
      continue;
    }
    const auto& message = messages[i];
    std::expected<void, std::string> done;
    if (const auto* text = std::get_if<TextContent>(&message)) {
      done = encode_text(encoding, *text);
    } else {
      done = encode_native(encoding, message, std::get<NativeContent>(message));
    }
    if (!done) return std::unexpected(done.error());
    previous = &message;
    ++i;
  }
  return encoding;
}

}  // namespace

// Builds a converted copy and leaves the tool's own schema alone. {"type": "object",
// "additionalProperties": false, "required": ["a"]} becomes {"type": "OBJECT", "required": ["a"]};
// scalars outside "type" are returned as they are.
nlohmann::json gemini_schema(const nlohmann::json& schema) {
  if (schema.is_object()) {
    auto out = nlohmann::json::object();
    for (const auto& [key, value] : schema.items()) {
      if (key == "additionalProperties") continue;
      out[key] = key == "type" ? gemini_type(value) : gemini_schema(value);
    }
    return out;
  }
  if (schema.is_array()) {
    auto out = nlohmann::json::array();
    for (const auto& element : schema) out.push_back(gemini_schema(element));
    return out;
  }
  return schema;
}

nlohmann::json gemini_function_declarations(const std::vector<ModelToolDefinition>& tools) {
  auto out = nlohmann::json::array();
  for (const auto& tool : tools) {
    out.push_back(nlohmann::json{
        {"name", tool.name}, {"description", tool.description}, {"parameters", gemini_schema(tool.parameters)}});
  }
  return out;
}

bool gemini_inline_media_type(std::string_view media_type) {
  return std::ranges::find(inline_media_types, media_type) != inline_media_types.end();
}

// Splits the URL at its first comma without decoding the payload. For "data:image/png;base64,AAAA"
// the comma is at index 21, the header is the 16 characters from index 5, and dropping the 7 of
// ";base64" leaves "image/png", with "AAAA" as the data. The marker must end the header, so other
// parameters remain part of the media type.
std::expected<nlohmann::json, std::string> gemini_media_part(std::string_view data_url) {
  constexpr std::string_view scheme = "data:";
  constexpr std::string_view base64_marker = ";base64";
  const auto url = trim_unicode_whitespace(data_url);
  if (!url.starts_with(scheme)) return gemini_failure(gemini_media_url_error);
  const auto comma = url.find(',', scheme.size());
  if (comma == std::string_view::npos) return gemini_failure(gemini_media_invalid_error);
  const auto header = url.substr(scheme.size(), comma - scheme.size());
  if (!header.ends_with(base64_marker)) return gemini_failure(gemini_media_base64_error);
  const auto media_type = header.substr(0, header.size() - base64_marker.size());
  const auto data = url.substr(comma + 1);
  if (is_blank_part(media_type) || is_blank_part(data)) return gemini_failure(gemini_media_empty_error);
  if (gemini_inline_media_type(media_type)) {
    return nlohmann::json{{"inline_data", {{"mime_type", media_type}, {"data", data}}}};
  }
  return text_part(fmt::format(
      "Media evidence ({}) was retained, but this Gemini adapter does not project its MIME type. Do not claim to "
      "have inspected or heard it.",
      media_type));
}

std::expected<nlohmann::json, std::string> gemini_codec(const ProviderEndpoint& endpoint,
                                                        const ModelTurnRequest& request) {
  if (endpoint.provider != EndpointProvider::Gemini) return gemini_failure(gemini_provider_error);
  auto encoding = encode_messages(request);
  if (!encoding) return std::unexpected(encoding.error());

  auto body = nlohmann::json::object();
  body["contents"] = std::move(encoding->contents);
  if (!encoding->system_parts.empty())
    body["system_instruction"] = nlohmann::json{{"parts", std::move(encoding->system_parts)}};

  const auto& config = endpoint.config;
  // Checked after the messages are encoded, so a turn with both an unusable history and an
  // unusable config reports the history.
  if (!config.is_object()) return gemini_failure(gemini_config_error);
  auto generation = nlohmann::json::object();
  if (const auto* configured = json_member(config, "generationConfig"); configured && configured->is_object()) {
    generation = *configured;
  }
  // Later layers win. With temperature 0.2 and topP 0.9 in generationConfig and temperature 0.7 at
  // the top level, the body gets 0.7 and 0.9. The request's response format comes last, so it
  // replaces any configured MIME type and schema.
  for (const auto key : generation_settings) {
    if (const auto* value = json_member(config, key)) generation[std::string(key)] = *value;
  }
  if (request.response_format) {
    generation["responseMimeType"] = "application/json";
    generation["responseSchema"] = gemini_schema(request.response_format->json_schema.schema);
  }
  if (!generation.empty()) body["generationConfig"] = std::move(generation);
  if (const auto* safety = json_member(config, "safetySettings")) body["safetySettings"] = *safety;

  // A configured toolConfig is sent only along with tools, and it then takes the place of the
  // request's tool_choice. Without one, None maps to "NONE" and any other choice to "AUTO".
  if (!request.tools.empty()) {
    body["tools"] =
        nlohmann::json::array({nlohmann::json{{"functionDeclarations", gemini_function_declarations(request.tools)}}});
    if (const auto* tool_config = json_member(config, "toolConfig")) {
      body["toolConfig"] = *tool_config;
    } else {
      body["toolConfig"] = nlohmann::json{
          {"functionCallingConfig", {{"mode", request.tool_choice == ModelToolChoice::None ? "NONE" : "AUTO"}}}};
    }
  }
  return body;
}

}  // namespace morvane::model
