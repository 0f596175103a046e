/*
 * Runs a model turn from settings and request to decoded reply: prepare the body, count its
 * tokens, check the budget, send, decode, then report the usage back to the token count cache. The
 * plain and the streaming form share this path and differ in the send function they hand to
 * `send_counted`. A caller can also split it: `prepare_counted_turn` or `count_prepared_turn`
 * yields a `CountedTurn`, which `complete_counted_turn` or `stream_counted_turn` sends later
 * without counting again. Each step that fails ends the turn with its error text.
 */
#include "model/service/model_service.hpp"
#include "model/service/counted_turn.hpp"

#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "settings/endpoint/model_endpoint_options.hpp"
#include "settings/endpoint/provider_endpoint.hpp"
#include "model/service/input_tokens.hpp"
#include "model/detail/service/model_service_send.hpp"
#include "model/service/provider_request.hpp"
#include "utils/async/io_thread.hpp"

namespace morvane::model {
namespace {

// Sends the prepared body with the protocol's client; the reply object of
// the plain shape, whichever form was used.
using SendTurn = std::function<std::expected<nlohmann::json, std::string>(const PreparedProviderRequest&)>;

// The common tail of every turn. The budget is checked before `send` is called, so a request over
// it ends here with nothing sent. The provider's count decides when there is one, else the local
// estimate: with `counted` 900 and `estimated` 1200, 900 is checked.
std::expected<ModelTurnResponse, std::string> send_counted(const ModelService& service, const CountedTurn& turn,
                                                           const SendTurn& send) {
  const PreparedProviderRequest& prepared = turn.prepared;
  if (auto fits = check_request_fits_budget(prepared.budget, turn.count.counted.value_or(turn.count.estimated)); !fits)
    return std::unexpected(std::move(fits.error()));

  auto reply = send(prepared);
  if (!reply) return std::unexpected(std::move(reply.error()));

  auto decoded = decode_provider_reply(prepared.endpoint.protocol, *reply);
  if (!decoded) return std::unexpected(std::move(decoded.error()));

  // Reached after a decoded reply alone, so a failed turn leaves no usage report. The count made
  // before the send goes along, to be set against what the provider reported.
  token_count_report(service.token_count_cache(), prepared, turn.count, decoded->usage);
  return decoded;
}

// Prepares and counts within one call, for callers that don't need the count themselves. The count
// is never forced here, and a failed count ends the turn before the send. Counting comes first
// because the next step moves the prepared request into the `CountedTurn`.
std::expected<ModelTurnResponse, std::string> run_turn(const ModelService& service,
                                                       const settings::SettingsSnapshot& settings,
                                                       const ModelTurnRequest& request,
                                                       const async::CancellationToken& cancel,
                                                       std::optional<std::uint64_t> output_limit,
                                                       const SendTurn& send) {
  auto prepared = prepare_provider_request(settings, request, output_limit);
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  auto count =
      count_request_tokens(service.token_counting_client(), service.token_count_cache(), *prepared, cancel, false);
  if (!count) return std::unexpected(std::move(count.error()));
  return send_counted(service, CountedTurn{std::move(*prepared), *count}, send);
}

}  // namespace

// The clients are shared as const, while the cache is shared for writing and guarded by its own
// lock. Two services built separately therefore learn nothing from each other's counts; copies of
// one service do.
ModelService::ModelService(ModelServiceClients clients)
    : clients_(std::make_shared<const ModelServiceClients>(std::move(clients))),
      cache_(std::make_shared<TokenCountCache>()) {}

std::expected<ModelService, std::string> model_service_new() {
  // The clients share their settings; one build gives all four.
  auto client = build_model_http_client();
  if (!client) return std::unexpected(std::move(client.error()));
  return ModelService(ModelServiceClients{*client, *client, *client, *client});
}

// Refuses to run on the I/O thread, because it blocks until the reply is there. An `output_limit`
// may lower the budget's output tokens but not raise them; without one the budget's figure
// applies. The lambda may capture by reference, as `run_turn` calls it before returning.
std::expected<ModelTurnResponse, std::string> complete_model_turn(const ModelService& service,
                                                                  const settings::SettingsSnapshot& settings,
                                                                  const ModelTurnRequest& request,
                                                                  const async::CancellationToken& cancel,
                                                                  std::optional<std::uint64_t> output_limit) {
  async::assert_not_io_thread("complete_model_turn");
  return run_turn(service, settings, request, cancel, output_limit, [&](const PreparedProviderRequest& prepared) {
    return send_prepared_turn(service, prepared, cancel);
  });
}

// Takes no output limit, so the budget's output tokens apply. A turn that fails while preparing,
// counting or in the budget check has not touched `sink`, as the stream starts after all three.
std::expected<ModelTurnResponse, std::string> stream_model_turn(const ModelService& service,
                                                                const settings::SettingsSnapshot& settings,
                                                                const ModelTurnRequest& request,
                                                                const async::CancellationToken& cancel,
                                                                TurnStreamSink& sink) {
  async::assert_not_io_thread("stream_model_turn");
  return run_turn(service, settings, request, cancel, std::nullopt, [&](const PreparedProviderRequest& prepared) {
    return stream_prepared_turn(service, prepared, cancel, sink);
  });
}

// Settings are required, the service is not. Without a service the result has neither `counted`
// nor `count_error`, just the estimate, and `force_provider_count` has no effect.
std::expected<InputTokenCount, std::string> count_turn_input_tokens(const ModelRunContext& run,
                                                                    const ModelTurnRequest& request,
                                                                    bool force_provider_count) {
  async::assert_not_io_thread("count_turn_input_tokens");
  if (!run.settings) return std::unexpected(std::string(missing_model_settings_error));
  if (run.model_service)
    return count_turn_tokens(run.model_service->token_counting_client(), run.model_service->token_count_cache(),
                             *run.settings, request, run.cancel, force_provider_count);
  auto estimated = estimate_turn_input_tokens(*run.settings, request);
  if (!estimated) return std::unexpected(std::move(estimated.error()));
  InputTokenCount count;
  count.estimated = *estimated;
  return count;
}

// Like `count_turn_input_tokens`, but the prepared body is kept with its count, so what is sent
// later is exactly what was counted.
std::expected<CountedTurn, std::string> prepare_counted_turn(const ModelRunContext& run, const ModelTurnRequest& request,
                                                             bool force_provider_count) {
  async::assert_not_io_thread("prepare_counted_turn");
  if (!run.settings) return std::unexpected(std::string(missing_model_settings_error));
  auto prepared = prepare_provider_request(*run.settings, request, std::nullopt);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return count_prepared_turn(run, std::move(*prepared), force_provider_count);
}

std::expected<CountedTurn, std::string> count_prepared_turn(const ModelRunContext& run, PreparedProviderRequest prepared,
                                                            bool force_provider_count) {
  // The request is moved into the turn first, so everything below must read `turn.prepared`; the
  // parameter is empty-handed by then. Without a service the estimate made while preparing serves
  // as the count.
  CountedTurn turn{std::move(prepared), {}};
  if (!run.model_service) {
    turn.count.estimated = turn.prepared.estimate.tokens;
    return turn;
  }
  auto count = count_request_tokens(run.model_service->token_counting_client(), run.model_service->token_count_cache(),
                                    turn.prepared, run.cancel, force_provider_count);
  if (!count) return std::unexpected(std::move(count.error()));
  turn.count = std::move(*count);
  return turn;
}

// Trusts the count inside `turn` and doesn't renew it, though the budget check still runs. The
// turn is read, not consumed, so a caller can pass the same one again, for example after a stream
// that failed.
std::expected<ModelTurnResponse, std::string> complete_counted_turn(const ModelService& service,
                                                                    const CountedTurn& turn,
                                                                    const async::CancellationToken& cancel) {
  async::assert_not_io_thread("complete_counted_turn");
  return send_counted(service, turn, [&](const PreparedProviderRequest& prepared) {
    return send_prepared_turn(service, prepared, cancel);
  });
}

// Reads the turn just as `complete_counted_turn` does. `sink` must outlive the call, and it stays
// untouched when the budget check fails.
std::expected<ModelTurnResponse, std::string> stream_counted_turn(const ModelService& service, const CountedTurn& turn,
                                                                  const async::CancellationToken& cancel,
                                                                  TurnStreamSink& sink) {
  async::assert_not_io_thread("stream_counted_turn");
  return send_counted(service, turn, [&](const PreparedProviderRequest& prepared) {
    return stream_prepared_turn(service, prepared, cancel, sink);
  });
}

}  // namespace morvane::model
