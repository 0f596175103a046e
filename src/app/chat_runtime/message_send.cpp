/*
 * Turns a user's message into a stored chat run and hands that run to a run thread. A send passes
 * its size limits first, then the endpoint settings and budget, then the attachment uploads, and
 * only then the database write that creates the run. The run's execution registration and its
 * start report are produced inside that write; the report is published before the thread starts,
 * and the registration travels with the job. The same endpoint checks also serve runs created
 * without attachments and follow-up runs, while a run already in progress is tied to the endpoint
 * it began with.
 */
#include <limits>

#include <fmt/format.h>

#include "app/chat_runtime/chat_progress.hpp"
#include "app/chat_runtime/chat_runtime.hpp"
#include "chat/conversation_service.hpp"
#include "chat/run_dispatch_service.hpp"
#include "journal/compaction.hpp"
#include "model/service/input_tokens_estimate.hpp"
#include "model/service/provider_request.hpp"
#include "orchestrator/engine/run_filters.hpp"
#include "orchestrator/turn/tool_runtime.hpp"
#include "records/conversation_runtime_state.hpp"
#include "settings/endpoint/model_endpoint_options.hpp"
#include "settings/settings_load.hpp"
#include "utils/ids.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"
#include "workspace/attachment_upload.hpp"

namespace morvane::app {
namespace {

// An absent value and one holding only whitespace count the same, so a key of three spaces is
// reported as missing.
bool blank(const std::optional<std::string>& text) { return !text || trim_unicode_whitespace(*text).empty(); }

// Prefers the selected endpoint and falls back to the first enabled one, whereas
// resolve_run_model_endpoint has no fallback. With "a" enabled and the selected "b" disabled, this
// returns "a", yet resolving the run's endpoint still fails with kSelectedEndpointMissing. The
// pointer refers into the snapshot's list, so it must not outlive the snapshot or a change to that
// list.
const settings::ModelEndpointRecord* send_candidate_endpoint(const settings::SettingsSnapshot& snapshot) {
  for (const auto& endpoint : snapshot.model_endpoints)
    if (endpoint.enabled && endpoint.id == snapshot.active_model_endpoint_id) return &endpoint;
  for (const auto& endpoint : snapshot.model_endpoints)
    if (endpoint.enabled) return &endpoint;
  return nullptr;
}

// The settings of a new run: loaded, checked, with the run's endpoint.
std::expected<RunStartSettings, std::string> checked_run_settings(settings::SettingsSnapshot snapshot) {
  // Validation goes first because it names the exact gap, such as a missing URL, model or key; the
  // resolve step that follows checks only that the selected endpoint exists and is enabled.
  if (auto valid = validate_model_endpoint(snapshot); !valid) return std::unexpected(std::move(valid.error()));
  auto endpoint = resolve_run_model_endpoint(snapshot);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  return RunStartSettings{std::move(snapshot), std::move(*endpoint)};
}

// The longest text attachment the run's model could read whole, at the
// estimate's bytes a token.
std::expected<std::uint64_t, std::string> max_attachment_text_bytes(const settings::SettingsSnapshot& snapshot) {
  auto budget = model::resolve_endpoint_model_budget(snapshot);
  if (!budget) return std::unexpected(std::move(budget.error()));
  const std::uint64_t tokens = model::usable_context_tokens(*budget);
  // The division tests for overflow before the multiplication happens. A product that would wrap
  // around to a small number is replaced by the largest value, which means no practical limit.
  if (tokens > std::numeric_limits<std::uint64_t>::max() / model::ESTIMATE_BYTES_PER_TOKEN)
    return std::numeric_limits<std::uint64_t>::max();
  return tokens * model::ESTIMATE_BYTES_PER_TOKEN;
}

// A run found "running" after its registration goes to a run thread.
void start_registered_run(const ChatRuntime& runtime, const AppHandle& app, chat::ChatRunStart start,
                          ExecutionRegistration registration, std::shared_ptr<const RunStartSettings> settings) {
  // Without run threads the registration is dropped on return and the run is not driven.
  if (!runtime.runs) return;
  // Copied before the lambda moves `start` away, since the thread start below still needs the
  // conversation id.
  std::string conversation = start.conversation_id;
  // The job outlives this call, so it holds its own copies of the runtime and app handles. It
  // moves its registration and settings out when it runs, which is why it is mutable and can run
  // only once.
  auto job = [runtime, app, start = std::move(start), registration = std::move(registration),
              settings = std::move(settings)]() mutable {
    run_chat_in_background(runtime, app, start, std::move(registration), std::move(settings));
  };
  // Threads that are closing drop the job, and with it the registration.
  (void)runtime.runs->start(std::move(conversation), std::move(job));
}

}  // namespace

// Reports the first gap found, in the order endpoint, base URL, model, key, budget. The budget is
// resolved from the whole snapshot, not from the candidate.
std::expected<void, std::string> validate_model_endpoint(const settings::SettingsSnapshot& snapshot) {
  const settings::ModelEndpointRecord* candidate = send_candidate_endpoint(snapshot);
  if (!candidate) return std::unexpected(std::string(kNoEnabledEndpoint));
  if (blank(candidate->base_url)) return std::unexpected(fmt::format(kEndpointNoBaseUrl, candidate->name));
  if (blank(candidate->model)) return std::unexpected(fmt::format(kEndpointNoModel, candidate->name));
  if (blank(candidate->api_key)) return std::unexpected(fmt::format(kEndpointNoApiKey, candidate->name));
  if (auto budget = model::resolve_endpoint_model_budget(snapshot); !budget)
    return std::unexpected(std::move(budget.error()));
  return {};
}

// Both limits count bytes and are inclusive: a text of exactly 262144 bytes passes the first check
// and can still fail the endpoint's own limit. The selected endpoint must resolve even for a short
// text, because its name goes into the error.
std::expected<void, std::string> check_message_fits(const settings::SettingsSnapshot& snapshot, std::string_view text) {
  if (text.size() > kMaxMessageContentBytes) return std::unexpected(std::string(kContentTooLong));
  auto endpoint = resolve_run_model_endpoint(snapshot);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  auto budget = model::resolve_endpoint_model_budget(snapshot);
  if (!budget) return std::unexpected(std::move(budget.error()));
  // A longer message could never be compacted around, so every later turn
  // of the conversation would fail.
  if (const auto limit = journal::max_request_text_bytes(*budget); text.size() > limit)
    return std::unexpected(fmt::format(fmt::runtime(kContentTooLongForEndpoint), endpoint->name, limit));
  return {};
}

// Needs an exact, enabled match for the selected id; a disabled endpoint with that id gives the
// same error as one that is gone.
std::expected<model::ModelEndpointSnapshot, std::string> resolve_run_model_endpoint(
    const settings::SettingsSnapshot& snapshot) {
  if (!snapshot.active_model_endpoint_id) return std::unexpected(std::string(kNoActiveEndpoint));
  for (const auto& endpoint : snapshot.model_endpoints)
    if (endpoint.id == *snapshot.active_model_endpoint_id && endpoint.enabled) return records::model_endpoint_snapshot_of(endpoint);
  return std::unexpected(fmt::format(kSelectedEndpointMissing, *snapshot.active_model_endpoint_id));
}

std::expected<settings::SettingsSnapshot, std::string> pin_run_endpoint(settings::SettingsSnapshot snapshot,
                                                                        const model::ModelEndpointSnapshot& pinned) {
  const settings::ModelEndpointRecord* installed = nullptr;
  // A disabled endpoint is accepted here, so switching an endpoint off does not by itself break a
  // run that already uses it.
  for (const auto& endpoint : snapshot.model_endpoints)
    if (endpoint.id == pinned.id) installed = &endpoint;
  if (!installed) return std::unexpected(fmt::format(kEndpointUninstalled, pinned.name));
  // The key belongs to the installed endpoint's host: a run whose endpoint was
  // pointed elsewhere since it started must not send it to the old one.
  const auto trimmed = [](const std::optional<std::string>& text) {
    // Absent and blank URLs compare equal, and surrounding whitespace is ignored, so tidying the
    // URL field does not count as a changed connection.
    return text ? std::string(trim_unicode_whitespace(*text)) : std::string();
  };
  if (trimmed(installed->base_url) != trimmed(pinned.base_url) || installed->provider != pinned.provider ||
      installed->protocol != pinned.protocol || installed->auth_kind != pinned.auth_kind)
    return std::unexpected(fmt::format(kEndpointConnectionChanged, pinned.name));
  // Starting from the installed record keeps its current key and flags; the fields overwritten
  // below, such as the model, stay as they were when the run began. The copy must come before the
  // list is replaced, because `installed` points into that list.
  settings::ModelEndpointRecord endpoint = *installed;
  endpoint.name = pinned.name;
  endpoint.model = pinned.model;
  endpoint.api_version = pinned.api_version;
  endpoint.config_json = pinned.config_json;
  endpoint.managed_by = pinned.managed_by;
  endpoint.managed_resource_id = pinned.managed_resource_id;
  // Lookups of the selected endpoint skip disabled ones, so the pinned copy has to be enabled to
  // be found.
  endpoint.enabled = true;
  // With the pinned endpoint as the only entry and also the selected one, the fallback in
  // send_candidate_endpoint cannot pick another.
  snapshot.model_endpoints = {std::move(endpoint)};
  snapshot.active_model_endpoint_id = pinned.id;
  return snapshot;
}

std::expected<chat::ConversationView, std::string> load_chat_state(const ChatRuntime& runtime,
                                                                   const std::string& conversation_id) {
  chat::ConversationService service{
      .db = runtime.db,
      .progress = runtime.progress,
  };
  return chat::load_conversation_state(service, conversation_id);
}

std::expected<chat::ConversationView, std::string> prepare_send_dispatch(
    const ChatRuntime& runtime, const AppHandle& app, const std::string& conversation_id, const std::string& content,
    const std::vector<records::MessageAttachmentInput>& attachments,
    const std::optional<orchestrator::RunConfig>& run_config) {
  // Measured before trimming, so surrounding whitespace counts towards this limit, while
  // check_message_fits below sees only the trimmed text.
  if (content.size() > kMaxMessageContentBytes) return std::unexpected(std::string(kContentTooLong));
  if (attachments.size() > kMaxMessageAttachments) return std::unexpected(std::string(kAttachmentsTooMany));
  for (const auto& attachment : attachments)
    if (attachment.path.size() > kMaxAttachmentPathBytes) return std::unexpected(std::string(kAttachmentsTooMany));
  const std::string trimmed(trim_unicode_whitespace(content));
  // Blank text is accepted as long as at least one attachment comes with it.
  if (trimmed.empty() && attachments.empty()) return std::unexpected(std::string(kMessageEmpty));
  auto config = orchestrator::normalize_run_filters(run_config);
  if (!config) return std::unexpected(std::move(config.error()));
  // The run this send starts takes these settings; the keys' use is stamped
  // with the run's creation, so a refused send writes nothing.
  auto loaded = settings::load_settings_unstamped(runtime.settings);
  if (!loaded) return std::unexpected(std::string(kSettingsLoadFailed));
  auto run_settings = checked_run_settings(std::move(loaded->snapshot));
  if (!run_settings) return std::unexpected(std::move(run_settings.error()));
  *config = orchestrator::append_normalized_ids(std::move(*config),
                                                run_settings->snapshot.tool_policy.load_from_start_ids);
  if (auto fits = check_message_fits(run_settings->snapshot, trimmed); !fits) return std::unexpected(fits.error());
  auto max_text_bytes = max_attachment_text_bytes(run_settings->snapshot);
  if (!max_text_bytes) return std::unexpected(std::move(max_text_bytes.error()));
  // Made before the uploads because they are stored under this id; the message saved later must
  // carry the same one.
  std::string message_id = new_prefixed_id("msg");
  std::vector<records::MessageAttachmentDraft> drafts;
  // Uploads stored for a message that is never saved are removed again.
  const auto abandon = [&](std::string error) -> std::unexpected<std::string> {
    // Drafts are captured by reference, so this removes whatever has been stored by the time of
    // the failure. If the third upload fails, the first two are removed.
    if (drafts.empty()) return std::unexpected(std::move(error));
    auto removed = workspace::remove_abandoned_attachments(runtime.tools->attachments, drafts);
    if (!removed) return std::unexpected(fmt::format(kAttachmentCleanupFailed, error, removed.error()));
    return std::unexpected(std::move(error));
  };
  for (std::size_t index = 0; index < attachments.size(); ++index) {
    auto draft = workspace::ingest_user_upload(runtime.tools->attachments, conversation_id, message_id,
                                               attachments[index].path, index, *max_text_bytes);
    if (!draft) return abandon(std::move(draft.error()));
    // Added before the image check, so an image the endpoint cannot take is itself among the files
    // removed.
    drafts.push_back(std::move(*draft));
    if (drafts.back().model_supported && drafts.back().media_kind == "image") {
      auto takes = model::endpoint_takes_images(run_settings->snapshot);
      if (!takes) return abandon(std::move(takes.error()));
      if (!*takes)
        return abandon(fmt::format(fmt::runtime(kAttachmentImageUnsupported), drafts.back().display_name,
                                   run_settings->endpoint.name));
    }
  }
  auto now = utc_timestamp_now();
  if (!now) return abandon(std::move(now.error()));
  // Drafts and endpoint are copied, not moved: abandon still needs the drafts if the write fails,
  // and the run needs the endpoint afterwards.
  chat::UserMessageRun message{.conversation_id = conversation_id,
                               .content = trimmed,
                               .attachments = drafts,
                               .created_at = std::move(*now),
                               .message_id = std::move(message_id),
                               .config = std::move(*config),
                               .endpoint = run_settings->endpoint};
  // A run the send starts is made, its key's use stamped, registered and
  // reported, and the answer read, in the send's own write: a stop stored
  // after it finds the run's token.
  const chat::ProgressEventRecord item = emit_run_progress("running", chat::kPlanningSummary, std::nullopt);
  std::optional<ExecutionRegistration> registration;
  std::optional<chat::StateWithDelta> answer;
  // The creation time is captured here, before `message` is moved into the dispatch, so the key
  // use and the message carry the same timestamp.
  auto with_start = [&runtime, &item, &registration, &answer, refs = std::move(loaded->key_refs),
                     now = message.created_at](db::Transaction& tx,
                                               const chat::ChatRunStart& start) -> std::expected<void, std::string> {
    if (auto stamped = settings::stamp_key_use(tx, refs, now); !stamped) return stamped;
    auto registered = runtime.executions.register_execution(start.run_id);
    if (!registered) return std::unexpected(std::move(registered.error()));
    auto read = read_run_start_report(tx, runtime, start, item);
    if (!read) return std::unexpected(std::move(read.error()));
    // The outer values are set only once every step has succeeded; if reading the report fails,
    // the local registration is dropped with the error.
    registration = std::move(*registered);
    answer = std::move(*read);
    return {};
  };
  // Taken before the write and released only after the start report is published, so the hold
  // spans both.
  auto held = runtime.progress.hold_stream(conversation_id);
  auto outcome = chat::prepare_send_dispatch(runtime.db, std::move(message), std::move(with_start));
  if (!outcome) return abandon(std::move(outcome.error()));
  auto* start = std::get_if<chat::ChatRunStart>(&*outcome);
  // The send was accepted but started no run. The registration and answer are filled only by
  // with_start, so this branch returns before they are dereferenced.
  if (!start) {
    held.unlock();
    return load_chat_state(runtime, conversation_id);
  }
  chat::ConversationView view = publish_run_start_report(runtime, app, *start, item, std::move(*answer));
  held.unlock();
  // Comes last because it moves out `start`, which the report above still reads. The caller gets
  // its view without waiting for the run to end.
  start_registered_run(runtime, app, std::move(*start), std::move(*registration),
                       std::make_shared<const RunStartSettings>(std::move(*run_settings)));
  return view;
}

// Creates the run but neither registers nor starts it; check_run_start does that for a
// ChatRunStart. The content is passed on as given, without trimming or check_message_fits, so a
// caller that needs those applies them first.
std::expected<chat::ChatRunStart, std::string> prepare_message_run(const ChatRuntime& runtime,
                                                                   settings::SettingsSnapshot settings,
                                                                   const std::string& conversation_id,
                                                                   const std::string& content,
                                                                   chat::NormalizedRunConfig config) {
  auto run_settings = checked_run_settings(std::move(settings));
  if (!run_settings) return std::unexpected(std::move(run_settings.error()));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  chat::UserMessageRun message{.conversation_id = conversation_id,
                               .content = content,
                               .attachments = {},
                               .created_at = std::move(*now),
                               .message_id = new_prefixed_id("msg"),
                               .config = std::move(config),
                               .endpoint = std::move(run_settings->endpoint)};
  return chat::prepare_message_run(runtime.db, std::move(message));
}

std::expected<void, std::string> check_run_start(const ChatRuntime& runtime, const AppHandle& app,
                                                 chat::ChatRunStart start) {
  // Registered before the stored state is read. stop_conversation_run stores its stop and then
  // cancels the token, so a stop before the read shows up as not running, and a later one finds
  // the token. In the reverse order, a stop between the two steps would be missed.
  auto registration = runtime.executions.register_execution(start.run_id);
  if (!registration) return std::unexpected(std::move(registration.error()));
  auto running = chat::check_run_start(runtime.db, start.run_id);
  if (!running) return std::unexpected(std::move(running.error()));
  // A run that is no longer running is not an error: the registration is dropped and the call
  // succeeds. The null settings make the run load its own.
  if (*running) start_registered_run(runtime, app, std::move(start), std::move(*registration), nullptr);
  return {};
}

}  // namespace morvane::app
