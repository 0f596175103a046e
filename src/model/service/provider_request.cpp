/*
 * Builds the body a provider receives, together with its endpoint, budget, counting rule and
 * estimate, and can also assemble an OpenAI Responses body from a fixed head and ready-written
 * input pieces. For the second way the calls run `join_head`, `keep_join_head`, `add_input_piece`
 * for each new piece, then `joined_request`. `KeptInputBody` carries the written text from one
 * request to the next, so known pieces need not be written again. Requests share that text, and it
 * is copied before a write while one still holds it.
 */
#include "model/service/provider_request.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <stdexcept>

#include "model/codecs/anthropic_codec.hpp"
#include "model/codecs/gemini_codec.hpp"
#include "model/codecs/openai_responses_codec.hpp"
#include "settings/endpoint/model_endpoint_options.hpp"
#include "settings/endpoint/resolved_endpoint.hpp"
#include "db/schema/result_media.hpp"
#include "model/detail/service/input_tokens_provider.hpp"
#include "model/service/sendable_media.hpp"
#include "utils/json/compact_members.hpp"
#include "utils/json/text_reader.hpp"
#include "utils/json/text_writer.hpp"

namespace morvane::model {
namespace {

// They steer this application (budget, counting, tool search, media limit)
// and never reach a provider.
constexpr std::array<std::string_view, 4> application_only_members = {"contextBudget", "countInputTokens",
                                                                      "nativeToolSearch", "maxMediaItems"};

// The OpenAI codec sees the request alone; the endpoint's part is added to its result in a second
// step. The other two codecs take both at once.
std::expected<nlohmann::json, std::string> build_body(const ProviderEndpoint& endpoint,
                                                      const ModelTurnRequest& request) {
  switch (endpoint.protocol) {
    case EndpointProtocol::AnthropicMessages:
      return anthropic_codec(endpoint, request);
    case EndpointProtocol::GeminiGenerateContent:
      return gemini_codec(endpoint, request);
    case EndpointProtocol::OpenAiResponses:
      break;
  }
  auto codec_body = openai_responses_codec(request);
  if (!codec_body) return std::unexpected(std::move(codec_body.error()));
  return openai_responses_body(endpoint, std::move(*codec_body));
}

// `with_estimate` off leaves the estimate empty, for callers after the body alone.
std::expected<PreparedProviderRequest, std::string> prepare_request(const settings::SettingsSnapshot& settings,
                                                                    const ModelTurnRequest& request,
                                                                    std::optional<std::uint64_t> output_limit,
                                                                    bool with_estimate) {
  const settings::ModelEndpointRecord* active = active_model_endpoint(settings);
  if (!active) return std::unexpected(std::string(no_endpoint_budget_error));
  // Budget, endpoint and counting rule from the stored config as read once.
  const auto resolved = resolved_endpoint(*active, settings.tool_policy.model_budget);
  const auto& config = resolved->config;
  if (!config) return std::unexpected(config.error());
  const auto& budget = resolved->budget;
  if (!budget) return std::unexpected(budget.error());
  // A caller may lower the output limit, not raise it. With 8000 in the budget, 2000 gives 2000,
  // no limit gives 8000, and 0 or 9000 is an error.
  std::uint64_t limit = budget->output_tokens;
  if (output_limit) {
    if (*output_limit == 0) return std::unexpected(std::string(output_limit_zero_error));
    if (*output_limit > budget->output_tokens) return std::unexpected(std::string(output_limit_budget_error));
    limit = *output_limit;
  }
  if (!resolved->endpoint) return std::unexpected(resolved->endpoint.error());
  // A copy, because the key and the adjusted config are written into it while the resolved record
  // must stay as it is.
  auto endpoint = resolved->endpoint;
  endpoint->api_key = *active->api_key;
  // Asked before `adjust_provider_config`, which erases the application's own members,
  // "countInputTokens" among them, from the endpoint's config.
  auto counting = provider_counting_enabled(*config, *endpoint);
  if (!counting) return std::unexpected(std::move(counting.error()));
  adjust_provider_config(endpoint->config, endpoint->protocol, limit);
  // What cannot be sent goes as a text naming it, rather than failing the
  // request or poisoning every later one.
  const auto sendable = request_with_sendable_media(request, endpoint->protocol, *counting);
  auto body = build_body(*endpoint, sendable ? *sendable : request);
  if (!body) return std::unexpected(std::move(body.error()));
  PreparedProviderRequest prepared{std::move(*endpoint), {}, {}, *budget, *counting, {}};
  if (with_estimate)
    set_provider_body(prepared, std::move(*body));
  else
    prepared.body = std::move(*body);
  return prepared;
}

}  // namespace

// Body, text and estimate belong together: the text is written from the stored body and the
// estimate reads both. Replacing `body` directly would leave the other two describing the old one.
// `prepared.endpoint` must be set already, as the estimate depends on its protocol and model.
void set_provider_body(PreparedProviderRequest& prepared, nlohmann::json body) {
  prepared.body = std::move(body);
  prepared.body_text = json::write_json_compact(prepared.body);
  prepared.estimate = local_input_token_estimate(prepared.endpoint, prepared.body, prepared.body_text);
}

// Changes `config` in place. The limit overwrites whatever the stored config says, so the provider
// is held to the same output figure as the budget.
void adjust_provider_config(nlohmann::json& config, EndpointProtocol protocol, std::uint64_t output_limit) {
  for (const std::string_view key : application_only_members) {
    if (const auto it = config.find(key); it != config.end()) config.erase(it);
  }
  switch (protocol) {
    case EndpointProtocol::AnthropicMessages:
      config["max_tokens"] = output_limit;
      break;
    case EndpointProtocol::GeminiGenerateContent: {
      // A missing "generationConfig" is created by the lookup as null, and null or any other
      // non-object is then replaced by an empty object; an existing object keeps its other
      // members.
      nlohmann::json& generation = config["generationConfig"];
      if (!generation.is_object()) generation = nlohmann::json::object();
      generation["maxOutputTokens"] = output_limit;
      // The codec copies top-level settings over generationConfig.
      config["maxOutputTokens"] = output_limit;
      break;
    }
    case EndpointProtocol::OpenAiResponses:
      config["max_output_tokens"] = output_limit;
      // Replaces an "include" list of the config's own rather than adding to it.
      config["include"] = nlohmann::json::array({"reasoning.encrypted_content"});
      break;
  }
}

std::expected<PreparedProviderRequest, std::string> prepare_provider_request(
    const settings::SettingsSnapshot& settings, const ModelTurnRequest& request,
    std::optional<std::uint64_t> output_limit) {
  return prepare_request(settings, request, output_limit, true);
}

// The same checks and config changes as a full preparation, without the cost of writing the text
// and estimating it.
std::expected<nlohmann::json, std::string> prepare_provider_request_for_turn(const settings::SettingsSnapshot& settings,
                                                                             const ModelTurnRequest& request) {
  auto prepared = prepare_request(settings, request, std::nullopt, false);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return std::move(prepared->body);
}

// An empty optional means that the body cannot be joined from pieces and has to be built whole; an
// error means that preparing failed. The messages are looked at first, which spares building a
// body that would be dropped. `join_head` relies on the checks made here, above all on "input"
// being an array.
std::expected<std::optional<PreparedProviderRequest>, std::string> prepare_joinable_provider_request(
    const settings::SettingsSnapshot& settings, const ModelTurnRequest& fixed) {
  if (std::ranges::any_of(fixed.messages, has_tool_search_call)) return std::nullopt;
  auto prepared = prepare_request(settings, fixed, std::nullopt, false);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (prepared->endpoint.protocol != EndpointProtocol::OpenAiResponses) return std::nullopt;
  const auto input = prepared->body.find("input");
  if (input == prepared->body.end() || !input->is_array()) return std::nullopt;
  // With media the estimate is no longer the body's length.
  if (db::schema::may_hold_inline_media(prepared->body)) return std::nullopt;
  return std::move(*prepared);
}

// Writes the fixed body once and records where its "input" list lies. For
// {"a":1,"input":[1,23],"z":0} the member spans 6 to 21 with its leading comma, `value_begin` is
// 15 at the opening bracket, `list_end` is 20 at the closing one, and `item_ends` is 2 and 5,
// counted from `value_begin`. Ends are exclusive. Offsets, unlike views, stay valid when the head
// is moved.
JoinHead join_head(PreparedProviderRequest fixed) {
  JoinHead head{std::move(fixed), {}};
  head.text = json::write_json_compact(head.fixed.body);
  const std::string& text = head.text;
  const nlohmann::json& own = head.fixed.body.at("input");
  for (const nlohmann::json& item : own) head.shape.add_item(item);
  const auto members = json::compact_object_members(text);
  // Our own writer's text of a body whose "input" was checked.
  if (!members) throw std::logic_error("provider body text is not a compact object");
  const auto member = std::ranges::find_if(*members, [](const json::CompactMember& m) { return m.key == "input"; });
  if (member == members->end()) throw std::logic_error("provider body text has no input");
  head.member_begin = member->begin;
  head.member_end = member->end;
  // The member goes with the comma before it, or after it when first.
  if (text[head.member_begin - 1] == ',')
    --head.member_begin;
  else if (text[head.member_end] == ',')
    ++head.member_end;
  // These two start from `member`, not from `head.member_begin` and `head.member_end`, which may
  // have moved by a comma just above.
  head.value_begin = json::compact_string_end(text, member->begin) + 1;
  head.list_end = member->end - 1;
  const std::string_view list = std::string_view(text).substr(head.value_begin, member->end - head.value_begin);
  // Starts at 1, past the opening bracket, and steps over one comma after each value; an empty
  // list ends at once with no item ends.
  for (std::size_t at = 1; at < list.size() && list[at] != ']';) {
    const std::size_t end = json::compact_value_end(list, at);
    head.item_ends.push_back(end);
    at = list[end] == ',' ? end + 1 : end;
  }
  return head;
}

namespace {

// Numbers one run of appended pieces. Relaxed order is enough, since the number has to be unique
// and orders no other memory.
std::uint64_t new_lineage() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// What the kept body holds, to be written on: itself while no request holds
// it, else a copy, so that what a request holds never changes.
template <class T>
T& writable(std::shared_ptr<T>& held) {
  // A count of 1 means that `held` is the sole owner, so no other thread can gain a share except
  // through `held` itself. The kept body must therefore have one user at a time.
  if (held.use_count() != 1) {
    auto copy = std::make_shared<T>();
    // Reserved before the assignment, so that the copy keeps the room to grow and the next append
    // need not reallocate.
    if constexpr (requires { copy->reserve(held->capacity()); }) copy->reserve(held->capacity());
    *copy = *held;
    held = std::move(copy);
  } else {
    // The last reader's release happens before this write.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *held;
}

// The kept text cut back to its pieces, to be written on.
std::string& writable_text(KeptInputBody& kept) {
  if (kept.text.use_count() != 1) {
    // Its rest is written again anyway.
    auto copy = std::make_shared<std::string>();
    copy->reserve(kept.text->capacity());
    copy->assign(*kept.text, 0, kept.pieces_end);
    kept.text = std::move(copy);
  } else {
    std::atomic_thread_fence(std::memory_order_acquire);
    // Drops the closing bracket and the members after it, which `joined_request` had appended for
    // an earlier request.
    kept.text->resize(kept.pieces_end);
  }
  return *kept.text;
}

}  // namespace

// Keeps the pieces already written when the head's text up to the end of its own items is
// unchanged, else starts over from the head, and all pieces must be added again. What follows the
// list is not compared, because `joined_request` writes it anew from the head each time; a change
// there costs no restart.
void keep_join_head(KeptInputBody& kept, const JoinHead& head) {
  const std::string_view written = std::string_view(head.text).substr(0, head.list_end);
  if (kept.text && kept.head_end == written.size() && std::string_view(*kept.text).substr(0, kept.head_end) == written)
    return;
  KeptInputBody fresh;
  fresh.text = std::make_shared<std::string>(written);
  fresh.head_end = fresh.pieces_end = written.size();
  fresh.value_begin = head.value_begin;
  fresh.item_ends = std::make_shared<std::vector<std::size_t>>(head.item_ends);
  fresh.shape = std::make_shared<OpenAiInputShape>(head.shape);
  // The new number sets requests built from here on apart from those that grew from the earlier
  // text.
  fresh.lineage = new_lineage();
  kept = std::move(fresh);
}

// Appends one piece behind the items already in the list. An empty piece adds no text but still
// counts, so `pieces` is the number of pieces taken in, not of items.
void add_input_piece(KeptInputBody& kept, const OpenAiInputPiece& piece) {
  ++kept.pieces;
  if (piece.item_ends.empty()) return;
  std::string& text = writable_text(kept);
  std::vector<std::size_t>& item_ends = writable(kept.item_ends);
  if (!item_ends.empty()) text += ',';
  // Taken after the comma, so the piece's own ends shift to offsets from the opening bracket. With
  // 20 characters kept and `value_begin` 15, the comma makes 21 and the base 6; a piece 7,8 with
  // ends 1 and 3 gives 7 and 9.
  const std::size_t base = text.size() - kept.value_begin;
  text += piece.text;
  for (const std::size_t end : piece.item_ends) item_ends.push_back(base + end);
  writable(kept.shape).append(piece.shape);
  // Must follow the append: the next write cuts the text back to this mark.
  kept.pieces_end = text.size();
}

// Closes the kept text with the head's ending and hands it out as a request. `kept` must have gone
// through `keep_join_head` with this same head. `pieces_end` stays before the closing bracket, so
// the next piece still lands inside the list. The returned `body` holds the head's own items
// alone; the joined list is in `body_text`.
PreparedProviderRequest joined_request(JoinHead head, KeptInputBody& kept) {
  const std::string_view text = head.text;
  std::string& body_text = writable_text(kept);
  body_text.append(text.substr(head.list_end));
  JoinedInput joined;
  joined.shape = kept.shape;
  joined.member_begin = head.member_begin;
  // Shifted by what the pieces added: with a member end of 21, a list end of 20 and pieces up to
  // 24, it becomes 25.
  joined.member_end = head.member_end + (kept.pieces_end - head.list_end);
  joined.value_begin = head.value_begin;
  joined.value_end = kept.pieces_end + 1;
  joined.item_ends = kept.item_ends;
  joined.lineage = kept.lineage;

  PreparedProviderRequest fixed = std::move(head.fixed);
  fixed.estimate = LocalTokenEstimate{text_body_tokens(body_text.size()), false};
  // From here the request shares the text with `kept`, so the next write to `kept` makes a copy
  // for as long as the request lives.
  fixed.body_text = SharedText(std::shared_ptr<const std::string>(kept.text));
  fixed.joined = std::move(joined);
  return fixed;
}

// The one-off form: its kept body ends with the call, which leaves the returned request as the
// holder of the text.
PreparedProviderRequest join_input_items(PreparedProviderRequest fixed,
                                         std::span<const OpenAiInputPiece* const> pieces) {
  JoinHead head = join_head(std::move(fixed));
  KeptInputBody kept;
  keep_join_head(kept, head);
  for (const OpenAiInputPiece* piece : pieces) add_input_piece(kept, *piece);
  return joined_request(std::move(head), kept);
}

// True when the cost of an image can be known: the provider counts, or the model has an image rule
// of its own. The fallback bound for other models doesn't qualify. An invalid budget is not
// reported here, unlike in `prepare_request`.
std::expected<bool, std::string> endpoint_takes_images(const settings::SettingsSnapshot& settings) {
  const settings::ModelEndpointRecord* active = active_model_endpoint(settings);
  if (!active) return std::unexpected(std::string(no_endpoint_budget_error));
  const auto resolved = resolved_endpoint(*active, settings.tool_policy.model_budget);
  const auto& config = resolved->config;
  if (!config) return std::unexpected(config.error());
  const auto& endpoint = resolved->endpoint;
  if (!endpoint) return std::unexpected(endpoint.error());
  auto counting = provider_counting_enabled(*config, *endpoint);
  if (!counting) return std::unexpected(std::move(counting.error()));
  return *counting || model_has_image_rule(endpoint->protocol, endpoint->model);
}

}  // namespace morvane::model
