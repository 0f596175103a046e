/*
 * Converts turn requests and their parts to JSON text, reads a request back, and defines the JSON
 * form of the response format. That form is an object with exactly one key,
 * model::json_schema_variant, holding the schema record. The codec's `read`, `write` and
 * `to_value` have to agree on it, or a written request could not be read again.
 */
#include "model/records/model_turn_request.hpp"

#include "model/records/stored_model_message.hpp"
#include "utils/json/codec.hpp"
#include "utils/json/value_map.hpp"

namespace morvane::model {

std::string model_turn_request_to_json(const ModelTurnRequest& request) { return json::to_json_text(request); }

std::string content_to_json(const Content& content) { return json::to_json_text(content); }

std::string model_tool_result_to_json(const ModelToolResult& result) { return json::to_json_text(result); }

std::string model_tool_definition_to_json(const ModelToolDefinition& definition) {
  return json::to_json_text(definition);
}

std::expected<ModelTurnRequest, std::string> model_turn_request_from_json(std::string_view text) {
  return json::from_json_text<ModelTurnRequest>(text);
}

// The members are named one by one, so a field added to ModelToolDefinition has to be added here
// too.
nlohmann::json model_tool_definition_value(const ModelToolDefinition& definition) {
  auto out = nlohmann::json::object();
  json::value_map_put_str(out, "name", definition.name);
  json::value_map_put_str(out, "description", definition.description);
  json::value_map_put_value(out, "parameters", definition.parameters);
  json::value_map_put_bool(out, "strict", definition.strict);
  return out;
}

}  // namespace morvane::model

namespace morvane::json {

std::string Codec<model::ModelResponseFormat>::expecting() { return "enum ModelResponseFormat"; }

bool Codec<model::ModelResponseFormat>::read(const Node& n, model::ModelResponseFormat& out, const ReadCtx& ctx,
                                             ReadFailure& f) {
  constexpr std::string_view variants[] = {model::json_schema_variant};
  // A bare string always fails, but with two messages: the known name lacks its schema, any other
  // is an unknown variant.
  if (n.kind == Node::Kind::string) {
    if (n.s != model::json_schema_variant) return fail_at(f, ctx, unknown_variant(n.s, variants), n.end);
    return fail_at(f, ctx, invalid_type(n, "struct variant"), n.end);
  }
  if (n.kind != Node::Kind::object) return fail_at(f, ctx, invalid_type(n, expecting()), n.end);
  // Has to come before `keys[0]` and `items[0]` are used: an empty object stops here, as does one
  // with two keys.
  if (n.items.size() != 1) return fail_at(f, ctx, invalid_value("map", "map with a single key"), n.end);
  if (n.keys[0] != model::json_schema_variant) {
    // The error points at the key instead of the object's end; without recorded key positions a
    // default one is used.
    const TextPos key_pos = n.key_end.empty() ? TextPos{} : n.key_end[0];
    return fail_at(f, ctx, unknown_variant(n.keys[0], variants), key_pos);
  }
  // Read into a local first, so `out` stays unchanged when the schema cannot be read.
  model::ModelResponseFormat value;
  if (!Codec<model::JsonSchemaFormat>::read(n.items[0], value.json_schema, ctx, f)) return false;
  out = std::move(value);
  return true;
}

void Codec<model::ModelResponseFormat>::write(const model::ModelResponseFormat& v, TextWriter& w) {
  w.begin_object();
  w.key(model::json_schema_variant);
  Codec<model::JsonSchemaFormat>::write(v.json_schema, w);
  w.end_object();
}

nlohmann::json Codec<model::ModelResponseFormat>::to_value(const model::ModelResponseFormat& v) {
  auto out = nlohmann::json::object();
  out[std::string(model::json_schema_variant)] = Codec<model::JsonSchemaFormat>::to_value(v.json_schema);
  return out;
}

}  // namespace morvane::json
