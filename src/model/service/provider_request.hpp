#pragma once

// The exact provider request body of a turn for the active model endpoint,
// with the endpoint record the sending client needs and the figures a turn
// checks it by, all from one reading of the endpoint's config.

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "model/codecs/openai_input_items.hpp"
#include "settings/endpoint/provider_endpoint.hpp"
#include "settings/endpoint/model_endpoint_records.hpp"
#include "model/records/model_turn_request.hpp"
#include "model/service/input_tokens_estimate.hpp"
#include "settings/settings_snapshot.hpp"
#include "utils/shared_text.hpp"

namespace morvane::model {

inline constexpr std::string_view output_limit_zero_error = "input.invalid: output limit must be positive";
inline constexpr std::string_view output_limit_budget_error = "input.invalid: output limit exceeds model budget";

// Where a history joined from kept item texts stands in a body's text.
// Its item ends and shape grow with the history: they are shared with the
// kept body that wrote them, which copies them before it changes what a
// request holds.
struct JoinedInput {
  // The whole list's share of the request-shape line.
  std::shared_ptr<const OpenAiInputShape> shape;
  // The "input" member with the comma that goes with it, and its list's value.
  std::size_t member_begin = 0;
  std::size_t member_end = 0;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
  // Just past each item, from value_begin.
  std::shared_ptr<const std::vector<std::size_t>> item_ends;
  // The kept body the text was cut from (see KeptInputBody); never 0.
  std::uint64_t lineage = 0;
};

// A joined body kept between a session's turns: the fixed body's text up to
// its list's closing bracket (the head), the pieces added after its own
// items, then the rest of the body as last written. A turn adds the pieces
// of its new items in place and writes the rest again; the text is changed
// only while no request holds it, else copied first.
//
// A lineage starts with each new head: every body text of one lineage, up
// to its list's closing bracket, extends every earlier one byte for byte.
struct KeptInputBody {
  std::shared_ptr<std::string> text;
  std::size_t head_end = 0;
  std::size_t pieces_end = 0;
  // Where the list's "[" stands.
  std::size_t value_begin = 0;
  // Pieces added, those without items included.
  std::size_t pieces = 0;
  // Of the own items and the pieces' items, as in JoinedInput.
  std::shared_ptr<std::vector<std::size_t>> item_ends;
  std::shared_ptr<OpenAiInputShape> shape;
  std::uint64_t lineage = 0;
};

struct PreparedProviderRequest {
  // Its config is the adjusted one: application-only members taken out and
  // the turn's output limit written under the protocol's keys.
  ProviderEndpoint endpoint;
  nlohmann::json body;
  // The body's compact JSON text, written once: what is counted, digested
  // and sent. set_provider_body keeps the two together.
  SharedText body_text;
  // The endpoint's effective token budget.
  ModelBudget budget;
  // Whether the provider may be asked to count the body's input tokens.
  bool count_input_tokens = false;
  // The local estimate of the body, before any learned correction.
  LocalTokenEstimate estimate;
  // Set when the history was joined from kept item texts: `body`'s "input"
  // then holds only the items of the request's own messages, and the text
  // and this say what is sent.
  std::optional<JoinedInput> joined;
};

// The fixed body as prepare_joinable_provider_request gives it, written, with
// where its "input" member and its own items stand.
struct JoinHead {
  PreparedProviderRequest fixed;
  std::string text;
  // As in JoinedInput, the list's closing bracket at `list_end`.
  std::size_t member_begin = 0;
  std::size_t member_end = 0;
  std::size_t value_begin = 0;
  std::size_t list_end = 0;
  std::vector<std::size_t> item_ends;
  OpenAiInputShape shape;
};

// Sets the body, writes its text once and estimates it from that text.
void set_provider_body(PreparedProviderRequest& prepared, nlohmann::json body);

// The endpoint config as a provider may see it, with `output_limit` written
// under the protocol's own keys. `config` must be an object.
void adjust_provider_config(nlohmann::json& config, EndpointProtocol protocol, std::uint64_t output_limit);

// Without `output_limit` the budget's outputTokens is used; a given limit
// must be positive and may not exceed it.
std::expected<PreparedProviderRequest, std::string> prepare_provider_request(
    const settings::SettingsSnapshot& settings, const ModelTurnRequest& request,
    std::optional<std::uint64_t> output_limit);

// The body of `fixed` for the active endpoint when a history can be joined
// to it from kept item texts (OpenAI Responses, no media and no tool search
// in it); nothing otherwise. Its text is
// written by join_input_items.
std::expected<std::optional<PreparedProviderRequest>, std::string> prepare_joinable_provider_request(
    const settings::SettingsSnapshot& settings, const ModelTurnRequest& fixed);

// `fixed`, as prepared above, with the pieces' items after its own; the same
// text, estimate and shape line as the whole request written at once.
PreparedProviderRequest join_input_items(PreparedProviderRequest fixed,
                                         std::span<const OpenAiInputPiece* const> pieces);

// The same in steps, on a body kept between turns: the head of `fixed`, kept
// unless it differs from the kept one (the kept body then starts over, with
// no pieces), the pieces not added yet, then the request.
JoinHead join_head(PreparedProviderRequest fixed);
void keep_join_head(KeptInputBody& kept, const JoinHead& head);
void add_input_piece(KeptInputBody& kept, const OpenAiInputPiece& piece);
PreparedProviderRequest joined_request(JoinHead head, KeptInputBody& kept);

// Whether the active endpoint can be given images: its model has a verified
// local bound for them, or the provider counts the input.
std::expected<bool, std::string> endpoint_takes_images(const settings::SettingsSnapshot& settings);

// The body of prepare_provider_request without a caller limit.
std::expected<nlohmann::json, std::string> prepare_provider_request_for_turn(const settings::SettingsSnapshot& settings,
                                                                             const ModelTurnRequest& request);

}  // namespace morvane::model
