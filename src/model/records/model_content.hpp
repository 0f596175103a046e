#pragma once

// The messages of a provider-neutral model turn. Stored by the run journal in
// these JSON forms (snake_case keys, camelCase inside ModelToolResult), so the
// written text of a record must never change.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "utils/json/record.hpp"

namespace morvane::json {
template <class T>
struct Codec;
struct Node;
struct ReadCtx;
struct ReadFailure;
class TextWriter;
}  // namespace morvane::json

namespace morvane::model {

enum class ModelMessageRole { System, User, Assistant, OpenAi, Anthropic, Gemini, ToolResult };

constexpr auto json_enum(json::Of<ModelMessageRole>) {
  return json::unit_enum<ModelMessageRole>(
      "ModelMessageRole", {"System", "User", "Assistant", "OpenAi", "Anthropic", "Gemini", "ToolResult"});
}

// One medium as a data URL "data:{type};base64,{text}".
struct ModelInputMedia {
  std::string data_url;
  // Never stored: set on a request about to be encoded for a medium that
  // cannot be sent, whose place this short text takes.
  std::optional<std::string> omitted = std::nullopt;

  friend bool operator==(const ModelInputMedia&, const ModelInputMedia&) = default;
};

inline auto json_record(json::Of<ModelInputMedia>) {
  return json::record<ModelInputMedia>("ModelInputMedia", json::field(&ModelInputMedia::data_url, "data_url"));
}

struct ModelToolResult {
  std::string call_id;
  std::string name;
  bool is_error = false;
  nlohmann::json output;  // null is a value here
  std::vector<ModelInputMedia> media;

  friend bool operator==(const ModelToolResult&, const ModelToolResult&) = default;
};

inline auto json_record(json::Of<ModelToolResult>) {
  return json::record<ModelToolResult>(
      "ModelToolResult", json::field(&ModelToolResult::call_id, "callId"), json::field(&ModelToolResult::name, "name"),
      json::field(&ModelToolResult::is_error, "isError"), json::field(&ModelToolResult::output, "output"),
      json::field(&ModelToolResult::media, "media").or_default());
}

struct TextContent {
  ModelMessageRole role = ModelMessageRole::User;
  std::string content;
  std::vector<ModelInputMedia> media;

  friend bool operator==(const TextContent&, const TextContent&) = default;
};

inline auto json_record(json::Of<TextContent>) {
  return json::record<TextContent>("Text", json::field(&TextContent::role, "role"),
                                   json::field(&TextContent::content, "content"),
                                   json::field(&TextContent::media, "media"));
}

// A provider's own reply items, replayed only to that provider.
struct NativeContent {
  ModelMessageRole provider = ModelMessageRole::OpenAi;
  nlohmann::json items;
  std::vector<std::string> call_ids;

  friend bool operator==(const NativeContent&, const NativeContent&) = default;
};

inline auto json_record(json::Of<NativeContent>) {
  return json::record<NativeContent>("Native", json::field(&NativeContent::provider, "provider"),
                                     json::field(&NativeContent::items, "items"),
                                     json::field(&NativeContent::call_ids, "call_ids").or_default());
}

struct ToolResultContent {
  ModelToolResult result;

  friend bool operator==(const ToolResultContent&, const ToolResultContent&) = default;
};

inline auto json_record(json::Of<ToolResultContent>) {
  return json::record<ToolResultContent>("ToolResult", json::field(&ToolResultContent::result, "result"));
}

// One message of a turn, tagged by "kind" ("text", "native", "tool_result").
// Read only through the stored message reader, which also accepts the older
// untagged form and checks the provider identity.
struct Content : std::variant<TextContent, NativeContent, ToolResultContent> {
  using variant::variant;

  friend bool operator==(const Content&, const Content&) = default;
};

inline constexpr std::string_view content_kind_tag = "kind";

// Data URL of a medium: "data:{media_type};base64,{base64}".
ModelInputMedia model_input_media(std::string_view media_type, std::string_view base64);

}  // namespace morvane::model

namespace morvane::json {

template <>
struct Codec<model::Content> {
  static std::string expecting();
  static bool read(const Node& n, model::Content& out, const ReadCtx& ctx, ReadFailure& f);
  static void write(const model::Content& v, TextWriter& w);
  static nlohmann::json to_value(const model::Content& v);
};

}  // namespace morvane::json
