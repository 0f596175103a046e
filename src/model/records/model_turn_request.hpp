#pragma once

// The provider-neutral request of one model turn, as callers build it and as
// the run journal stores it.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records/model_content.hpp"
#include "utils/json/enums.hpp"
#include "utils/json/record.hpp"

namespace morvane::model {

using json::ModelToolChoice;

struct ModelToolDefinition {
  std::string name;
  std::string description;
  nlohmann::json parameters;
  bool strict = false;

  friend bool operator==(const ModelToolDefinition&, const ModelToolDefinition&) = default;
};

inline auto json_record(json::Of<ModelToolDefinition>) {
  return json::record<ModelToolDefinition>("ModelToolDefinition", json::field(&ModelToolDefinition::name, "name"),
                                           json::field(&ModelToolDefinition::description, "description"),
                                           json::field(&ModelToolDefinition::parameters, "parameters"),
                                           json::field(&ModelToolDefinition::strict, "strict"));
}

// The single variant JsonSchema of a structured reply request.
struct JsonSchemaFormat {
  std::string name;
  nlohmann::json schema;
  bool strict = false;

  friend bool operator==(const JsonSchemaFormat&, const JsonSchemaFormat&) = default;
};

inline auto json_record(json::Of<JsonSchemaFormat>) {
  return json::record<JsonSchemaFormat>("JsonSchema", json::field(&JsonSchemaFormat::name, "name"),
                                        json::field(&JsonSchemaFormat::schema, "schema"),
                                        json::field(&JsonSchemaFormat::strict, "strict"));
}

// Written {"JsonSchema":{...}}; read only from an object with that one key.
struct ModelResponseFormat {
  JsonSchemaFormat json_schema;

  friend bool operator==(const ModelResponseFormat&, const ModelResponseFormat&) = default;
};

inline constexpr std::string_view json_schema_variant = "JsonSchema";

struct ModelTurnRequest {
  std::optional<std::string> instructions;
  std::vector<Content> messages;
  std::vector<ModelToolDefinition> tools;
  std::optional<std::vector<ModelToolDefinition>> deferred_tools;
  ModelToolChoice tool_choice = ModelToolChoice::Auto;
  std::optional<ModelResponseFormat> response_format;

  friend bool operator==(const ModelTurnRequest&, const ModelTurnRequest&) = default;
};

inline auto json_record(json::Of<ModelTurnRequest>) {
  return json::record<ModelTurnRequest>(
      "ModelTurnRequest", json::field(&ModelTurnRequest::instructions, "instructions"),
      json::field(&ModelTurnRequest::messages, "messages"), json::field(&ModelTurnRequest::tools, "tools"),
      json::field(&ModelTurnRequest::deferred_tools, "deferred_tools"),
      json::field(&ModelTurnRequest::tool_choice, "tool_choice"),
      json::field(&ModelTurnRequest::response_format, "response_format"));
}

// Compact JSON text of the records, in their stored forms.
std::string model_turn_request_to_json(const ModelTurnRequest& request);
std::string content_to_json(const Content& content);
std::string model_tool_result_to_json(const ModelToolResult& result);
std::string model_tool_definition_to_json(const ModelToolDefinition& definition);

// A whole JSON text (only white space may follow) as a request.
std::expected<ModelTurnRequest, std::string> model_turn_request_from_json(std::string_view text);

// The object value {"description","name","parameters","strict"} of a definition.
nlohmann::json model_tool_definition_value(const ModelToolDefinition& definition);

}  // namespace morvane::model

namespace morvane::json {

template <>
struct Codec<model::ModelResponseFormat> {
  static std::string expecting();
  static bool read(const Node& n, model::ModelResponseFormat& out, const ReadCtx& ctx, ReadFailure& f);
  static void write(const model::ModelResponseFormat& v, TextWriter& w);
  static nlohmann::json to_value(const model::ModelResponseFormat& v);
};

}  // namespace morvane::json
