#include "journal/provider_history.hpp"

#include "journal/codecs.hpp"
#include "settings/endpoint/provider_endpoint.hpp"
#include "model/service/model_service.hpp"
#include "model/service/provider_request.hpp"
#include "settings/settings_snapshot.hpp"

namespace morvane::journal {

std::expected<std::string, std::string> journal_configuration_hash(const JournalRun& run,
                                                                   const model::ModelTurnRequest& prefix) {
  if (!run.settings) return std::unexpected(std::string(model_settings_unavailable_error));
  // The body alone: no estimate, no text of it.
  auto prepared = model::prepare_provider_request_for_turn(*run.settings, prefix);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  nlohmann::json configuration = std::move(*prepared);
  if (!configuration.is_object()) return std::unexpected(std::string(invalid_provider_body_error));
  for (const char* member : {"input", "messages", "contents", "instructions", "system", "system_instruction", "tools"}) {
    configuration.erase(member);
  }
  const settings::ModelEndpointRecord* endpoint = model::active_model_endpoint(*run.settings);
  if (endpoint == nullptr) return std::unexpected(std::string(model_endpoint_unavailable_error));
  auto native_search = model::check_native_tool_search(*run.settings);
  if (!native_search) return std::unexpected(std::move(native_search.error()));

  nlohmann::json object = nlohmann::json::object();
  object["harnessVersion"] = journal_harness_version;
  object["provider"] = endpoint->provider;
  object["protocol"] = endpoint->protocol;
  object["model"] = endpoint->model ? nlohmann::json(*endpoint->model) : nlohmann::json();
  object["nativeToolSearch"] = *native_search;
  object["endpoint"] = endpoint->id;
  object["configuration"] = std::move(configuration);
  object["mode"] = records::run_mode_label(run.mode);
  object["preloaded"] = run.preloaded;
  object["skillFilter"] = run.skill_filter ? records::run_filter_to_value(*run.skill_filter) : nlohmann::json();
  object["outputSchema"] = run.output_schema.value_or(nlohmann::json());
  return journal_event_hash(journal_json_text(object));
}

std::expected<ProviderHistory, std::string> journal_provider_history(const nlohmann::json& body) {
  if (!body.is_object()) return std::unexpected(std::string(invalid_request_body_error));
  for (const char* member : {"input", "messages", "contents"}) {
    const auto found = body.find(member);
    if (found == body.end()) continue;
    if (!found->is_array()) return std::unexpected(std::string(invalid_provider_history_error));
    // The rest of the body without a copy of the history it hashes apart.
    nlohmann::json rest = nlohmann::json::object();
    for (auto item = body.begin(); item != body.end(); ++item)
      if (item != found) rest.emplace(item.key(), *item);
    ProviderHistory split{journal_event_hash(journal_json_text(rest)), {}};
    split.history.assign(found->begin(), found->end());
    return split;
  }
  return std::unexpected(std::string(missing_provider_history_error));
}

}  // namespace morvane::journal
