/*
 * Builds the JSON body of an Anthropic request from an endpoint and a model turn. anthropic_codec
 * first checks the endpoint config, where the thinking mode, the effort and the model family must
 * fit together, and only then converts the history. MessageBuilder takes the contents one by one
 * in order, sending system text to one array and the rest to another, and remembers whether the
 * last message holds tool results. The body is then assembled from these arrays, the tools and the
 * config members that are copied through. Failures come back as text, and no partial body is
 * returned.
 */
#include "model/codecs/anthropic_codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <type_traits>

#include "model/codecs/native_media.hpp"
#include "model/codecs/openai_responses_codec.hpp"
#include "model/detail/codecs/tool_search_match.hpp"
#include "utils/json/canonical.hpp"
#include "utils/text.hpp"

namespace morvane::model {

namespace {

// Config members that travel to the provider unchanged; every other member
// steers this application only.
constexpr std::string_view copied_config_members[] = {
    "thinking", "output_config", "service_tier", "stop_sequences", "metadata",
    "temperature", "top_k", "top_p", "container", "inference_geo"};

// Models are grouped by which thinking and effort settings check_family_rules accepts for them; a
// model that is not recognized lands in Other, which refuses adaptive thinking.
enum class ModelFamily { MythosPreview, Claude46, Opus47, Other };
// None means the config has no thinking member at all, which the family rules treat differently
// from an explicit Disabled.
enum class ThinkingMode { None, Adaptive, Disabled, Manual };

// Matching by prefix lets an id with a suffix, such as "claude-opus-4-7-x", fall into its family.
// Trimming and lower-casing serve this comparison only; the request carries endpoint.model as it
// was given.
ModelFamily model_family(std::string_view model) {
  const auto id = ascii_lower(trim_unicode_whitespace(model));
  if (id.starts_with("claude-mythos-preview")) return ModelFamily::MythosPreview;
  if (id.starts_with("claude-opus-4-6") || id.starts_with("claude-sonnet-4-6")) return ModelFamily::Claude46;
  if (id.starts_with("claude-opus-4-7")) return ModelFamily::Opus47;
  return ModelFamily::Other;
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// The bare std::unexpected converts to any std::expected with a string error, so functions with
// different result types can share this helper.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Unsigned is tested first because is_number_integer is true for unsigned values as well, and
// reading a very large one as int64 would wrap to a negative number. Floating-point numbers fail,
// even 1024.0.
bool is_positive_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= 1;
  if (value.is_number_integer()) return value.get<std::int64_t>() >= 1;
  return false;
}

bool is_non_negative_integer(const nlohmann::json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Validates the whole thinking object, not just its type: display and budget_tokens are checked
// against the mode found. The model plays no part yet; check_family_rules does that with the
// returned mode.
std::expected<ThinkingMode, std::string> thinking_mode(const nlohmann::json& config) {
  const auto thinking = config.find("thinking");
  if (thinking == config.end()) return ThinkingMode::None;
  if (!thinking->is_object()) return fail("Anthropic thinking config must be a JSON object.");
  const auto type = thinking->find("type");
  if (type == thinking->end() || !type->is_string()) {
    return fail("Anthropic thinking config requires a string type field.");
  }
  const auto& type_text = type->get_ref<const std::string&>();
  ThinkingMode mode;
  if (type_text == "adaptive") {
    mode = ThinkingMode::Adaptive;
  } else if (type_text == "disabled") {
    mode = ThinkingMode::Disabled;
  } else if (type_text == "enabled") {
    mode = ThinkingMode::Manual;
  } else {
    return std::unexpected(fmt::format(
        "Anthropic thinking.type '{}' is unsupported. Use 'adaptive', 'enabled', or 'disabled'.", type_text));
  }
  if (const auto display = thinking->find("display"); display != thinking->end()) {
    if (!display->is_string()) return fail("Anthropic thinking.display must be a string when provided.");
    const auto& display_text = display->get_ref<const std::string&>();
    if (display_text != "summarized" && display_text != "omitted") {
      return std::unexpected(fmt::format(
          "Anthropic thinking.display '{}' is unsupported. Use 'omitted' or 'summarized'.", display_text));
    }
    // Checked after the text itself, so a misspelled display is reported as unsupported even when
    // thinking is disabled.
    if (mode == ThinkingMode::Disabled) {
      return fail("Anthropic thinking.display is invalid when thinking.type is 'disabled'.");
    }
  }
  const auto budget = thinking->find("budget_tokens");
  const bool has_budget = budget != thinking->end();
  // The budget belongs to manual mode alone: required there, refused in the other two.
  switch (mode) {
    case ThinkingMode::Adaptive:
      if (has_budget) {
        return fail(
            "Anthropic adaptive thinking does not support thinking.budget_tokens; use output_config.effort "
            "instead.");
      }
      break;
    case ThinkingMode::Disabled:
      if (has_budget) return fail("Anthropic thinking.budget_tokens is invalid when thinking.type is 'disabled'.");
      break;
    case ThinkingMode::Manual:
      if (!has_budget) return fail("Anthropic manual thinking requires thinking.budget_tokens.");
      if (!is_positive_integer(*budget)) {
        return fail("Anthropic manual thinking requires budget_tokens to be a positive integer.");
      }
      break;
    // Not reached, since an absent thinking member returned at the top; the case keeps the switch
    // complete over the enum.
    case ThinkingMode::None:
      break;
  }
  return mode;
}

// The two layers of the result differ: an error means a bad config, while an empty optional means
// that no effort was set, which is valid.
std::expected<std::optional<std::string>, std::string> output_effort(const nlohmann::json& config) {
  const auto output = config.find("output_config");
  if (output == config.end()) return std::nullopt;
  if (!output->is_object()) return fail("Anthropic output_config must be a JSON object.");
  // Refused here because output_config is later copied whole into the body, so a format member
  // would otherwise travel along.
  if (output->contains("format")) {
    return fail("Anthropic output_config.format is not supported through model endpoint config.");
  }
  const auto effort = output->find("effort");
  if (effort == output->end()) return std::nullopt;
  if (!effort->is_string()) return fail("Anthropic output_config.effort must be a string when provided.");
  const auto& text = effort->get_ref<const std::string&>();
  const auto allowed = {"low", "medium", "high", "max", "xhigh"};
  // The string_view parameter makes this a comparison of contents; the list itself holds plain
  // char pointers.
  if (std::ranges::none_of(allowed, [&text](std::string_view known) { return text == known; })) {
    return std::unexpected(fmt::format("Anthropic output_config.effort '{}' is unsupported.", text));
  }
  return text;
}

// With an effort set, adaptive thinking is needed, except that MythosPreview may also leave
// thinking out. "xhigh" passes only for Opus47: "claude-opus-4-6" with adaptive thinking accepts
// "high" and refuses "xhigh", and without a thinking member it refuses both. With no effort, only
// the mode is weighed against the family.
std::expected<void, std::string> check_family_rules(std::string_view model, ModelFamily family, ThinkingMode mode,
                                                    const std::optional<std::string>& effort) {
  const auto adaptive_unsupported = [model] {
    return std::unexpected(fmt::format(
        "Anthropic model '{}' does not support adaptive thinking; use thinking.type 'enabled' with budget_tokens "
        "instead.",
        model));
  };
  // Dereferences the effort, so it may be called only inside the branch where one is set.
  const auto xhigh_rule = [&]() -> std::expected<void, std::string> {
    if (*effort == "xhigh") {
      return std::unexpected(fmt::format("Anthropic model '{}' does not support output_config.effort 'xhigh'.", model));
    }
    return {};
  };
  if (effort) {
    if (mode == ThinkingMode::Adaptive) {
      if (family == ModelFamily::Other) return adaptive_unsupported();
      if (family == ModelFamily::Opus47) return {};
      return xhigh_rule();
    }
    if (mode == ThinkingMode::None && family == ModelFamily::MythosPreview) return xhigh_rule();
    // Reached for disabled and manual thinking in every family, and for absent thinking in all but
    // MythosPreview.
    return fail("Anthropic output_config.effort requires adaptive thinking to be enabled.");
  }
  if (family == ModelFamily::MythosPreview && mode == ThinkingMode::Disabled) {
    return std::unexpected(fmt::format("Anthropic model '{}' does not support thinking.type 'disabled'.", model));
  }
  if (family == ModelFamily::Opus47 && mode == ThinkingMode::Manual) {
    return std::unexpected(fmt::format(
        "Anthropic model '{}' only supports adaptive thinking; manual thinking.type 'enabled' is rejected.", model));
  }
  if (family == ModelFamily::Other && mode == ThinkingMode::Adaptive) return adaptive_unsupported();
  return {};
}

nlohmann::json tool_object(const ModelToolDefinition& tool) {
  return nlohmann::json{{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.parameters}};
}

std::expected<nlohmann::json, std::string> media_block(const ModelInputMedia& medium) {
  // When the medium carries an omission text, that text stands in for it and the data URL is not
  // read.
  if (medium.omitted) return anthropic_text_block(*medium.omitted);
  return anthropic_media_block(medium.data_url);
}

// Groups consecutive tool results into one user message.
struct MessageBuilder {
  // Held by reference, so the request must outlive the builder. It is needed to match tool search
  // results to their definitions.
  const ModelTurnRequest& request;
  nlohmann::json messages = nlohmann::json::array();
  nlohmann::json system = nlohmann::json::array();
  // While this is true, messages.back() is a user message whose content is an array of tool
  // results. Code that appends any other message must clear it, or the next result would be added
  // to the wrong message.
  bool last_was_tool_result = false;

  std::expected<void, std::string> add(const Content& content) {
    if (const auto* result = std::get_if<ToolResultContent>(&content)) return add_tool_result(result->result);
    const auto* native = std::get_if<NativeContent>(&content);
    const auto* text = std::get_if<TextContent>(&content);
    // Tool results have already returned, so the content is taken to be native or text; text is
    // dereferenced without a test when native is null.
    const auto role = native != nullptr ? native->provider : text->role;
    switch (role) {
      // System text goes to its own array and leaves last_was_tool_result alone: messages.back()
      // has not changed, so tool results on both sides of it still share one message.
      case ModelMessageRole::System: {
        if (text != nullptr && !text->media.empty()) return fail(anthropic_system_media_error);
        auto value = model_tool_result_value(content);
        if (!is_blank(value)) system.push_back(anthropic_text_block(value));
        return {};
      }
      case ModelMessageRole::OpenAi:
      case ModelMessageRole::Gemini:
        return fail(foreign_history_error);
      case ModelMessageRole::Anthropic:
        // Only native content may carry the Anthropic role; plain text tagged with it is refused.
        if (native == nullptr) return fail(anthropic_journal_item_error);
        messages.push_back(native->items);
        last_was_tool_result = false;
        return {};
      case ModelMessageRole::ToolResult:
        return fail(anthropic_role_error);
      case ModelMessageRole::User:
      case ModelMessageRole::Assistant:
        break;
    }
    auto blocks = nlohmann::json::array();
    auto value = model_tool_result_value(content);
    if (!is_blank(value)) blocks.push_back(anthropic_text_block(value));
    if (text != nullptr && role == ModelMessageRole::User) {
      for (const auto& medium : text->media) {
        auto block = media_block(medium);
        if (!block) return std::unexpected(std::move(block.error()));
        blocks.push_back(std::move(*block));
      }
    }
    // Blank text without media would leave the content array empty, so an empty text block takes
    // its place and the turn is kept.
    if (blocks.empty()) blocks.push_back(anthropic_text_block(""));
    messages.push_back(nlohmann::json{{"role", role == ModelMessageRole::User ? "user" : "assistant"},
                                      {"content", std::move(blocks)}});
    last_was_tool_result = false;
    return {};
  }

  std::expected<void, std::string> add_tool_result(const ModelToolResult& result) {
    // The output is written as canonical JSON text and must stay at index 0, since a tool search
    // match below replaces that block.
    auto blocks = nlohmann::json::array({anthropic_text_block(morvane::json::canonical_json(result.output))});
    for (const auto& medium : result.media) {
      auto block = media_block(medium);
      if (!block) return std::unexpected(std::move(block.error()));
      blocks.push_back(std::move(*block));
    }
    // On a match, the first block gets the matched output instead of the raw one, and one
    // reference per definition follows after any media blocks.
    const auto match = match_tool_search_definitions(request, result);
    if (!match.definitions.empty()) {
      blocks[0] = anthropic_text_block(morvane::json::canonical_json(match.output));
      anthropic_tool_references(blocks, match.definitions);
    }
    nlohmann::json block{{"type", "tool_result"},
                         {"tool_use_id", result.call_id},
                         {"content", std::move(blocks)},
                         {"is_error", result.is_error}};
    // Results a and b, a user text, then result c give three messages: one with a and b, the text,
    // and one with c. Messages are touched only here, after all media have converted, so a failed
    // medium adds nothing.
    if (last_was_tool_result) {
      messages.back()["content"].push_back(std::move(block));
    } else {
      messages.push_back(nlohmann::json{{"role", "user"}, {"content", nlohmann::json::array({std::move(block)})}});
    }
    last_was_tool_result = true;
    return {};
  }
};

}  // namespace

nlohmann::json anthropic_text_block(std::string_view text) { return nlohmann::json{{"type", "text"}, {"text", text}}; }

// For "data:image/png;base64,AAAA" the comma is at 21, the header is "image/png;base64", and
// cutting the 7-character suffix leaves "image/png" with "AAAA" as data. The data is only tested
// for being blank, not decoded.
std::expected<nlohmann::json, std::string> anthropic_media_block(std::string_view data_url) {
  constexpr std::string_view scheme = "data:";
  constexpr std::string_view base64_suffix = ";base64";
  const auto url = trim_unicode_whitespace(data_url);
  if (url.size() < scheme.size() || !url.starts_with(scheme)) {
    return fail("Anthropic image inputs require data URLs.");
  }
  const auto comma = url.find(',', scheme.size());
  if (comma == std::string_view::npos) return fail("Anthropic image inputs must use valid data URLs.");
  const auto header = url.substr(scheme.size(), comma - scheme.size());
  if (header.size() < base64_suffix.size() || !header.ends_with(base64_suffix)) {
    return fail("Anthropic image inputs must be base64-encoded data URLs.");
  }
  const auto media_type = header.substr(0, header.size() - base64_suffix.size());
  const auto data = url.substr(comma + 1);
  if (is_blank(media_type) || is_blank(data)) {
    return fail("Anthropic image inputs must include media type and base64 data.");
  }
  // The type must match exactly, so a parameter such as "image/png;x=1" or another letter case
  // falls through to the text note. An unlisted type is therefore no error: the model is told that
  // it has not seen the medium.
  if (media_type == "image/png" || media_type == "image/gif" || media_type == "image/jpeg" ||
      media_type == "image/webp") {
    return nlohmann::json{{"type", "image"},
                          {"source", {{"type", "base64"}, {"media_type", media_type}, {"data", data}}}};
  }
  return anthropic_text_block(fmt::format(
      "Media evidence ({}) was retained, but this Anthropic adapter does not project its MIME type. Do not claim to "
      "have inspected it.",
      media_type));
}

nlohmann::json anthropic_tools(const std::vector<ModelToolDefinition>& tools) {
  auto out = nlohmann::json::array();
  for (const auto& tool : tools) out.push_back(tool_object(tool));
  return out;
}

// Same objects as anthropic_tools plus the defer_loading flag; their names are what the
// tool_reference blocks point to.
nlohmann::json anthropic_deferred_tools(const std::vector<ModelToolDefinition>& tools) {
  auto out = nlohmann::json::array();
  for (const auto& tool : tools) {
    auto object = tool_object(tool);
    object["defer_loading"] = true;
    out.push_back(std::move(object));
  }
  return out;
}

// Appends to the caller's array and copies only the names, so the definitions need not outlive the
// call.
void anthropic_tool_references(nlohmann::json& blocks,
                               const std::vector<std::reference_wrapper<const ModelToolDefinition>>& definitions) {
  for (const ModelToolDefinition& definition : definitions) {
    blocks.push_back(nlohmann::json{{"type", "tool_reference"}, {"tool_name", definition.name}});
  }
}

std::expected<nlohmann::json, std::string> anthropic_codec(const ProviderEndpoint& endpoint,
                                                           const ModelTurnRequest& request) {
  if (endpoint.provider != EndpointProvider::Anthropic) return fail(anthropic_provider_error);
  const auto& config = endpoint.config;
  // find on a JSON value that is not an object just returns end(), so without this check an array
  // or a string would pass as an empty config.
  if (!config.is_object()) return fail(anthropic_config_error);
  const auto family = model_family(endpoint.model);
  const auto mode = thinking_mode(config);
  if (!mode) return std::unexpected(mode.error());
  const auto effort = output_effort(config);
  if (!effort) return std::unexpected(effort.error());
  if (auto checked = check_family_rules(endpoint.model, family, *mode, *effort); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  MessageBuilder builder{request};
  // Added before the history is walked, so the instructions come ahead of any system messages in
  // it.
  if (request.instructions && !is_blank(*request.instructions)) {
    builder.system.push_back(anthropic_text_block(trim_unicode_whitespace(*request.instructions)));
  }
  for (const auto& content : request.messages) {
    if (auto added = builder.add(content); !added) return std::unexpected(std::move(added.error()));
  }

  nlohmann::json body = nlohmann::json::object();
  body["model"] = endpoint.model;
  const auto max_tokens = config.find("max_tokens");
  // A missing, negative or non-integer max_tokens falls back to the default without an error,
  // while 0 is passed on.
  body["max_tokens"] = max_tokens != config.end() && is_non_negative_integer(*max_tokens)
                           ? *max_tokens
                           : nlohmann::json(anthropic_default_max_tokens);
  body["cache_control"] = nlohmann::json{{"type", "ephemeral"}};
  body["messages"] = std::move(builder.messages);
  if (!builder.system.empty()) body["system"] = std::move(builder.system);
  // Deferred tools are sent only alongside at least one regular tool; with none, the body has
  // neither tools nor tool_choice.
  if (!request.tools.empty()) {
    auto tools = anthropic_tools(request.tools);
    if (request.deferred_tools) {
      for (auto& tool : anthropic_deferred_tools(*request.deferred_tools)) tools.push_back(std::move(tool));
    }
    body["tools"] = std::move(tools);
    // Every choice other than None is sent as "auto".
    body["tool_choice"] = nlohmann::json{{"type", request.tool_choice == ModelToolChoice::None ? "none" : "auto"}};
  }
  // Thinking and output_config have passed their checks by now. No listed name matches a member
  // set above; adding one, such as "messages", would let the config overwrite what was built.
  for (const auto member : copied_config_members) {
    if (const auto found = config.find(member); found != config.end()) body[std::string(member)] = *found;
  }
  return body;
}

}  // namespace morvane::model
