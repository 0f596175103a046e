/*
 * Reads stored JSON back into a message and lets it through only when its content fits its kind
 * and provider. An object that holds the kind key goes to the tagged reader, and everything else
 * goes to the reader of the older form. Both fill a local value that must then pass the identity
 * check before it is moved to the caller. Failures travel through the shared ReadFailure, whose
 * position points into the outer text except where the failure lies inside an older record's
 * content text.
 */
#include "model/records/stored_model_message.hpp"

#include <set>

#include "utils/json/codec.hpp"

namespace morvane::model {
namespace {

// The older stored message form.
struct Legacy {
  ModelMessageRole role = ModelMessageRole::User;
  std::string content;
  std::vector<ModelInputMedia> media;
};

auto json_record(json::Of<Legacy>) {
  return json::record<Legacy>("Legacy", json::field(&Legacy::role, "role"), json::field(&Legacy::content, "content"),
                              json::field(&Legacy::media, "media"));
}

constexpr std::string_view content_kinds[] = {"text", "native", "tool_result"};

// Roles whose stored content is plain text. Older records use this to choose how to read their
// content, and the identity check uses it to refuse a text message under any other role.
bool is_text_role(ModelMessageRole role) {
  return role == ModelMessageRole::System || role == ModelMessageRole::User || role == ModelMessageRole::Assistant;
}

// Call only after has_kind_key returned true: the tag pointer is used after the loop without a
// null check. The loop runs over all keys instead of stopping at the first match, so a second tag
// is refused as a duplicate field.
bool read_tagged(const json::Node& n, Content& out, const json::ReadCtx& ctx, json::ReadFailure& f) {
  const json::Node* tag = nullptr;
  for (std::size_t k = 0; k < n.items.size(); ++k) {
    if (n.keys[k] != content_kind_tag) continue;
    // key_end can hold fewer entries than keys, so the index is checked and a default position
    // stands in when there is none.
    const json::TextPos key_pos = k < n.key_end.size() ? n.key_end[k] : json::TextPos{};
    if (tag) return json::fail_at(f, ctx, json::duplicate_field(content_kind_tag), key_pos);
    tag = &n.items[k];
  }
  if (tag->kind != json::Node::Kind::string)
    return json::fail_at(f, ctx, json::invalid_type(*tag, "variant identifier"), tag->end);
  if (tag->s == content_kinds[0]) {
    TextContent value;
    if (!json::detail::read_record_object(n, value, ctx, f, content_kind_tag)) return false;
    out = std::move(value);
    return true;
  }
  if (tag->s == content_kinds[1]) {
    NativeContent value;
    if (!json::detail::read_record_object(n, value, ctx, f, content_kind_tag)) return false;
    out = std::move(value);
    return true;
  }
  if (tag->s == content_kinds[2]) {
    ToolResultContent value;
    if (!json::detail::read_record_object(n, value, ctx, f, content_kind_tag)) return false;
    out = std::move(value);
    return true;
  }
  return json::fail_at(f, ctx, json::unknown_variant(tag->s, content_kinds), tag->end);
}

// An array is never tagged, so the three-element array of the older form answers false here and
// reaches read_legacy.
bool has_kind_key(const json::Node& n) {
  if (n.kind != json::Node::Kind::object) return false;
  for (const auto& key : n.keys)
    if (key == content_kind_tag) return true;
  return false;
}

// The reader's message already places the failure inside the content text.
bool fail_inside_content(json::ReadFailure& f, std::string message) {
  f.message = std::move(message);
  f.has_pos = false;
  return false;
}

// The content text of an older record becomes the message its role names.
bool read_legacy(const json::Node& n, Content& out, const json::ReadCtx& ctx, json::ReadFailure& f) {
  Legacy legacy;
  if (!json::Codec<Legacy>::read(n, legacy, ctx, f)) return false;
  if (is_text_role(legacy.role)) {
    out = TextContent{legacy.role, std::move(legacy.content), std::move(legacy.media)};
    return true;
  }
  // The content text is itself JSON here, the whole tool result record, so it is parsed a second
  // time.
  if (legacy.role == ModelMessageRole::ToolResult) {
    auto result = json::from_json_text<ModelToolResult>(legacy.content);
    if (!result) return fail_inside_content(f, std::move(result.error()));
    out = ToolResultContent{std::move(*result)};
    return true;
  }
  // Any other role names a provider, and the content text is the JSON of its native items. The
  // call id list stays empty, which check_gemini_call_ids accepts, so older Gemini messages pass
  // without ids.
  auto items = json::parse_json_text(legacy.content);
  if (!items) return fail_inside_content(f, std::move(items.error()));
  out = NativeContent{legacy.role, std::move(*items), {}};
  return true;
}

}  // namespace

// With ids {"a","b"} and three parts of which two hold "functionCall" the counts match and the
// result is true. Ids {"a","a"} also match in number, but the second insert fails and the result
// is false.
bool check_gemini_call_ids(std::span<const std::string> call_ids, const nlohmann::json& parts) {
  if (call_ids.empty()) return true;
  if (!parts.is_array() || parts.empty()) return false;
  std::size_t calls = 0;
  for (const auto& part : parts)
    if (part.is_object() && part.contains("functionCall")) ++calls;
  if (calls != call_ids.size()) return false;
  // The views point into call_ids, which outlives the set, so no id is copied.
  std::set<std::string_view> seen;
  for (const auto& id : call_ids) {
    if (id.empty() || !seen.insert(id).second) return false;
  }
  return true;
}

// Tests the content alternatives in turn. Text needs a text role, a tool result needs both a call
// id and a name, and native items must have the outer JSON shape of the provider that they claim.
bool content_identity_ok(const Content& content) {
  if (const auto* text = std::get_if<TextContent>(&content)) return is_text_role(text->role);
  if (const auto* tool = std::get_if<ToolResultContent>(&content))
    return !tool->result.call_id.empty() && !tool->result.name.empty();
  const auto& native = std::get<NativeContent>(content);
  const nlohmann::json& items = native.items;
  switch (native.provider) {
    case ModelMessageRole::OpenAi:
      return items.is_array();
    case ModelMessageRole::Anthropic: {
      if (!items.is_object()) return false;
      const auto role = items.find("role");
      const auto body = items.find("content");
      // The comparison with end() has to come first in each pair, since a missing key leaves an
      // iterator that must not be dereferenced.
      return role != items.end() && *role == "assistant" && body != items.end() && body->is_array();
    }
    case ModelMessageRole::Gemini: {
      if (!items.is_object()) return false;
      const auto role = items.find("role");
      const auto parts = items.find("parts");
      return role != items.end() && *role == "model" && parts != items.end() && parts->is_array() &&
             check_gemini_call_ids(native.call_ids, *parts);
    }
    // Native content under a text or tool result role belongs to no provider and is refused.
    default:
      return false;
  }
}

std::expected<Content, std::string> stored_model_message_from_json(std::string_view text) {
  return json::from_json_text<Content>(text);
}

std::expected<Content, std::string> stored_model_message_from_value(const nlohmann::json& value) {
  return json::from_json_value<Content>(value);
}

}  // namespace morvane::model

namespace morvane::json {

std::string Codec<model::Content>::expecting() { return "struct Legacy"; }

// Reads into a local value, so a failed read or a failed identity check leaves out unchanged. An
// identity failure is reported at the end of the whole value, because no single field is to blame.
bool Codec<model::Content>::read(const Node& n, model::Content& out, const ReadCtx& ctx, ReadFailure& f) {
  model::Content value;
  const bool ok = model::has_kind_key(n) ? model::read_tagged(n, value, ctx, f) : model::read_legacy(n, value, ctx, f);
  if (!ok) return false;
  if (!model::content_identity_ok(value))
    return fail_at(f, ctx, std::string(model::invalid_message_identity_error), n.end);
  out = std::move(value);
  return true;
}

}  // namespace morvane::json
