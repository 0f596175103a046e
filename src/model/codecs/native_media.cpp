/*
 * Finds the media embedded in provider-native messages, passes the MIME type and data value of
 * each to a callback, and renders a message as the text shown to a model. for_each_native_media
 * picks a walk by provider, since each provider nests media differently; counting, checking and
 * snapshotting are callbacks over it. The walks hand out data values inside the message itself, so
 * the functions that take a const message run on a copy. The first error stops a walk and leaves
 * earlier replacements in place.
 */
#include "model/codecs/native_media.hpp"

#include <type_traits>

#include "utils/json/text_writer.hpp"

namespace morvane::model {

namespace {

using Result = std::expected<void, std::string>;

// Maps the format name to a MIME type, such as "jpeg" to "image/jpeg". An absent, non-string or
// other format falls back to the generic type, so it does not fail the walk.
std::string openai_image_mime(const nlohmann::json& item) {
  const auto format = item.find("output_format");
  if (format != item.end() && format->is_string()) {
    const auto& text = format->get_ref<const std::string&>();
    if (text == "png") return "image/png";
    if (text == "jpeg") return "image/jpeg";
    if (text == "webp") return "image/webp";
  }
  return "application/octet-stream";
}

// Gives null for a non-object as well as for a missing key, which lets the walks look into nested
// values without testing each level. The pointer leads into value, so a write through it changes
// the message.
nlohmann::json* member(nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

Result walk_openai(nlohmann::json& items, const NativeMediaAction& action) {
  for (auto& item : items) {
    if (!item.is_object()) continue;
    const auto* type = member(item, "type");
    if (type == nullptr || *type != "image_generation_call") continue;
    auto* result = member(item, "result");
    // A call without a result has no image to visit and is skipped, whereas the other two walks
    // treat absent data as an error.
    if (result == nullptr || result->is_null()) continue;
    if (auto done = action(openai_image_mime(item), *result); !done) return done;
  }
  return {};
}

Result walk_anthropic(nlohmann::json& blocks, const NativeMediaAction& action) {
  for (auto& block : blocks) {
    const auto* type = member(block, "type");
    if (type == nullptr || (*type != "image" && *type != "document")) continue;
    auto* source = member(block, "source");
    if (source == nullptr) continue;
    const auto* source_type = member(*source, "type");
    // Only a base64 source holds its bytes in the message; another kind, such as a URL, is passed
    // over.
    if (source_type == nullptr || *source_type != "base64") continue;
    const auto* media_type = member(*source, "media_type");
    const std::string mime =
        media_type != nullptr && media_type->is_string() ? media_type->get<std::string>() : "application/octet-stream";
    auto* data = member(*source, "data");
    if (data == nullptr) return std::unexpected(std::string(anthropic_media_no_data_error));
    if (auto done = action(mime, *data); !done) return done;
  }
  return {};
}

Result walk_gemini(nlohmann::json& parts, const NativeMediaAction& action) {
  for (auto& part : parts) {
    // Both spellings are accepted for the container and, separately, for the MIME key, so
    // "inlineData" with "mime_type" works too. A part that has both containers gets both visited,
    // the camelCase one first.
    for (const std::string_view key : {"inlineData", "inline_data"}) {
      auto* inline_media = member(part, key);
      if (inline_media == nullptr) continue;
      const auto* mime_value = member(*inline_media, "mimeType");
      if (mime_value == nullptr) mime_value = member(*inline_media, "mime_type");
      const std::string mime = mime_value != nullptr && mime_value->is_string() ? mime_value->get<std::string>()
                                                                                : "application/octet-stream";
      auto* data = member(*inline_media, "data");
      if (data == nullptr) return std::unexpected(std::string(gemini_media_no_data_error));
      if (auto done = action(mime, *data); !done) return done;
    }
  }
  return {};
}

}  // namespace

void append_tool_result_value(std::string& out, const Content& content) {
  std::visit(
      [&out](const auto& entry) {
        using T = std::decay_t<decltype(entry)>;
        if constexpr (std::is_same_v<T, TextContent>) {
          out.append(entry.content);
        } else if constexpr (std::is_same_v<T, NativeContent>) {
          // The writer canonical_json uses, straight into `out`.
          auto writer = json::TextWriter::continuing(std::move(out));
          writer.value(entry.items);
          // The text was moved into the writer, so out must be given it back before anyone reads
          // or extends it.
          out = writer.take();
        } else {
          // {callId, isError, name, output}, keys in that (sorted) order.
          const auto& result = entry.result;
          auto writer = json::TextWriter::continuing(std::move(out));
          writer.begin_object();
          writer.key("callId");
          writer.string(result.call_id);
          writer.key("isError");
          writer.boolean(result.is_error);
          writer.key("name");
          writer.string(result.name);
          writer.key("output");
          writer.value(result.output);
          writer.end_object();
          out = writer.take();
        }
      },
      static_cast<const Content::variant&>(content));
}

std::string model_tool_result_value(const Content& content) {
  std::string out;
  append_tool_result_value(out, content);
  return out;
}

// A message that is not native succeeds without a visit. For a native one the container is checked
// before the walk: an array for OpenAI, an object with a "content" array for Anthropic and one
// with a "parts" array for Gemini. Another provider value is a container error.
std::expected<void, std::string> for_each_native_media(Content& content, const NativeMediaAction& action) {
  auto* native = std::get_if<NativeContent>(&content);
  if (native == nullptr) return {};
  const auto container_error = [] { return std::unexpected(std::string(invalid_native_container_error)); };
  switch (native->provider) {
    case ModelMessageRole::OpenAi:
      if (!native->items.is_array()) return container_error();
      return walk_openai(native->items, action);
    case ModelMessageRole::Anthropic: {
      auto* blocks = member(native->items, "content");
      if (blocks == nullptr || !blocks->is_array()) return container_error();
      return walk_anthropic(*blocks, action);
    }
    case ModelMessageRole::Gemini: {
      auto* parts = member(native->items, "parts");
      if (parts == nullptr || !parts->is_array()) return container_error();
      return walk_gemini(*parts, action);
    }
    default:
      return container_error();
  }
}

// Adds to counter instead of resetting it, so one counter can run over several messages. After an
// error it still includes the media visited before the failure.
std::expected<void, std::string> count_native_media(const Content& content, std::size_t& counter) {
  // Tested before the copy, so that text and tool result messages are not copied for nothing.
  if (!std::holds_alternative<NativeContent>(content)) return {};
  // The walk may rewrite values; counting must not touch the caller's message.
  Content copy = content;
  return for_each_native_media(copy, [&counter](std::string_view, nlohmann::json&) -> Result {
    ++counter;
    return {};
  });
}

// Works on the caller's own message, unlike the functions around it, because the action is there
// to replace data values.
std::expected<void, std::string> snapshot_native_media(Content& content, const NativeMediaAction& journal_media_ref) {
  return for_each_native_media(content, journal_media_ref);
}

std::expected<void, std::string> native_media_check(const JournalMediaDecoder& decode, std::string_view mime_type,
                                                    const nlohmann::json& data) {
  // get_ref throws on a value that is not a string, so that case becomes an ordinary error first.
  if (!data.is_string()) return std::unexpected(std::string(invalid_decoded_media_error));
  return decode(mime_type, data.get_ref<const std::string&>());
}

std::expected<void, std::string> check_native_media(const Content& content, const JournalMediaDecoder& decode) {
  if (!std::holds_alternative<NativeContent>(content)) return {};
  Content copy = content;
  return for_each_native_media(
      copy, [&decode](std::string_view mime, nlohmann::json& data) { return native_media_check(decode, mime, data); });
}

std::expected<void, std::string> require_inline_native_media(const Content& content) {
  if (!std::holds_alternative<NativeContent>(content)) return {};
  Content copy = content;
  return for_each_native_media(copy, [](std::string_view, nlohmann::json& data) -> Result {
    // Only the value's type is tested: a non-string counts as a stored reference, and the text of
    // a string is not decoded here.
    if (!data.is_string()) return std::unexpected(std::string(stored_reference_media_error));
    return {};
  });
}

}  // namespace morvane::model
