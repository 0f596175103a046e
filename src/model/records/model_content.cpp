/*
 * Builds data URLs for media and turns a message into JSON, either as text through a TextWriter or
 * as a value tree. Native content is handled by hand in both, so that empty call ids leave no
 * member; a change to one form has to be made in the other.
 */
#include "model/records/model_content.hpp"

#include <fmt/format.h>

#include "utils/json/codec.hpp"

namespace morvane::model {

ModelInputMedia model_input_media(std::string_view media_type, std::string_view base64) {
  return ModelInputMedia{fmt::format("data:{};base64,{}", media_type, base64)};
}

}  // namespace morvane::model

namespace morvane::json {
namespace {

// The cases follow the order of the alternatives in Content, with 2 as the default; reordering the
// variant would mislabel messages.
constexpr std::string_view kind_text(const model::Content& v) {
  switch (v.index()) {
    case 0:
      return "text";
    case 1:
      return "native";
    default:
      return "tool_result";
  }
}

}  // namespace

// "kind" first; the call ids of native content only when there are some.
void Codec<model::Content>::write(const model::Content& v, TextWriter& w) {
  w.begin_object();
  w.key(model::content_kind_tag);
  w.string(kind_text(v));
  if (const auto* native = std::get_if<model::NativeContent>(&v)) {
    w.key("provider");
    Codec<model::ModelMessageRole>::write(native->provider, w);
    w.key("items");
    w.value(native->items);
    if (!native->call_ids.empty()) {
      w.key("call_ids");
      Codec<std::vector<std::string>>::write(native->call_ids, w);
    }
  } else {
    std::visit([&](const auto& alt) { detail::write_record_fields(alt, w); }, as_variant(v));
  }
  w.end_object();
}

nlohmann::json Codec<model::Content>::to_value(const model::Content& v) {
  auto out = nlohmann::json::object();
  if (const auto* native = std::get_if<model::NativeContent>(&v)) {
    out["provider"] = Codec<model::ModelMessageRole>::to_value(native->provider);
    out["items"] = native->items;
    if (!native->call_ids.empty()) out["call_ids"] = native->call_ids;
  } else {
    std::visit([&](const auto& alt) { detail::put_record_fields(alt, out); }, as_variant(v));
  }
  // nlohmann sorts object keys by default, so "kind" comes after "content" here, while `write`
  // puts it first.
  out[std::string(model::content_kind_tag)] = std::string(kind_text(v));
  return out;
}

}  // namespace morvane::json
