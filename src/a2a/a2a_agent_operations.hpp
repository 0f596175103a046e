#pragma once

// The service layer of remote agents: list, save, delete, start and stop by
// id, the two runtime listings and the start of enabled agents. Each call
// blocks on storage, the keyring or the network; callers run it on the
// blocking pool.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "a2a/a2a_records.hpp"
#include "a2a/a2a_runtime.hpp"
#include "db/db_handle.hpp"
#include "secrets/secret_store.hpp"

namespace morvane::a2a {

inline constexpr const char* kSavedNotReloaded = "Saved A2A agent '{}' could not be reloaded";
inline constexpr const char* kStartupFailed = "Startup failed: {}";
inline constexpr const char* kSecretOwnerType = "a2a_agent";
inline constexpr const char* kSecretKind = "custom_header";

// The handles the operations work on; copies share them.
struct A2aService {
  db::DbHandle db;
  secrets::SecretStore secrets;
  A2aRuntime runtime;
};

secrets::SecretKey a2a_header_secret_key(const std::string& agent_id, const std::string& header_name);

// Secret headers lose their value and say whether the keyring holds one;
// every header with a value joins the resolved headers.
std::expected<A2aAgentRecord, std::string> a2a_load_header_secrets(const A2aService& service, A2aAgentRecord record);

std::expected<std::vector<A2aAgentRecord>, std::string> a2a_list(const A2aService& service);
std::expected<std::optional<A2aAgentRecord>, std::string> a2a_get(const A2aService& service, const std::string& id);
// The agent with its secret headers read, or "A2A agent '{}' was not found".
std::expected<A2aAgentRecord, std::string> a2a_existing_agent(const A2aService& service, const std::string& id);
// The agent a call goes to: as its start loaded it while nothing changed
// it, else the stored agent with its secret headers read now.
std::expected<std::shared_ptr<const A2aAgentRecord>, std::string> a2a_agent_for_call(const A2aService& service,
                                                                                     const std::string& id);
std::expected<A2aAgentRecord, std::string> a2a_upsert(const A2aService& service, A2aAgentUpsert input);
std::expected<void, std::string> a2a_delete(const A2aService& service, const std::string& id);

std::expected<A2aRuntimeStatus, std::string> a2a_start_agent_by_id(const A2aService& service, const std::string& id);
std::expected<A2aRuntimeStatus, std::string> a2a_stop_agent_by_id(const A2aService& service, const std::string& id);
std::expected<std::vector<A2aAgentCardSummary>, std::string> list_a2a_agent_cards_body(const A2aService& service);
std::expected<std::vector<A2aRuntimeStatus>, std::string> list_a2a_runtime_statuses_body(const A2aService& service);

// Starts every enabled agent in list order; a failing one is marked
// "Startup failed: {}" and the next is started. A failing list starts none.
void start_enabled_a2a_agents(const A2aService& service);

}  // namespace morvane::a2a
