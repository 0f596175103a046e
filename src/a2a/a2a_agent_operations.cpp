/*
 * Joins three places that each hold part of a remote agent: its database row, the secret store
 * with its secret header values, and the runtime with what it has loaded. Reads take the row and
 * fill in the headers through a2a_load_header_secrets. A save or delete changes the row first,
 * then the secrets, then makes the runtime forget the agent. A start writes what it discovered
 * back to the row and leaves a loaded record in the runtime, which a2a_agent_for_call prefers over
 * reading storage again.
 */
#include "a2a/a2a_agent_operations.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "a2a/a2a_storage.hpp"
#include "a2a/a2a_validation.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::a2a {

// Lookups, writes and single deletes of a header secret all build their key here, so they agree on
// owner, kind and label.
secrets::SecretKey a2a_header_secret_key(const std::string& agent_id, const std::string& header_name) {
  return secrets::SecretKey{kSecretOwnerType, agent_id, kSecretKind, std::nullopt, header_name};
}

std::expected<A2aAgentRecord, std::string> a2a_load_header_secrets(const A2aService& service, A2aAgentRecord record) {
  // Emptied first, so loading a record a second time does not list its headers twice.
  record.resolved_headers.clear();
  for (auto& header : record.headers) {
    if (header.secret) {
      // A value that came in with the record is dropped too: a secret leaves here only in
      // resolved_headers, which the JSON mapping omits.
      header.value.reset();
      auto stored = secrets::secret_lookup(service.secrets, a2a_header_secret_key(record.id, header.name));
      if (!stored) return std::unexpected(std::move(stored.error()));
      // A secret that is not stored is no error: the header shows as not configured and is not
      // sent.
      header.configured = stored->has_value();
      if (*stored) record.resolved_headers.emplace_back(header.name, std::move(**stored));
    } else {
      // An empty string still counts as configured; only an absent value does not.
      header.configured = header.value.has_value();
      if (header.value) record.resolved_headers.emplace_back(header.name, *header.value);
    }
  }
  return record;
}

std::expected<std::vector<A2aAgentRecord>, std::string> a2a_list(const A2aService& service) {
  auto records = a2a_list_rows(service.db);
  if (!records) return records;
  for (auto& record : *records) {
    // One agent whose secrets cannot be read fails the whole list, not just its own entry.
    auto loaded = a2a_load_header_secrets(service, std::move(record));
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    record = std::move(*loaded);
  }
  return records;
}

std::expected<std::optional<A2aAgentRecord>, std::string> a2a_get(const A2aService& service, const std::string& id) {
  auto row = a2a_get_row(service.db, id);
  // A failed read and a missing row (a success holding nullopt) both go back unchanged.
  if (!row || !*row) return row;
  auto loaded = a2a_load_header_secrets(service, std::move(**row));
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::optional<A2aAgentRecord>(std::move(*loaded));
}

namespace {

// `written` names the agent once its row is stored, whatever fails after.
std::expected<A2aAgentRecord, std::string> upsert_agent(const A2aService& service, A2aAgentUpsert input,
                                                        std::optional<std::string>& written) {
  // Validation comes before any write, so refused input leaves the row and the secrets as they
  // were.
  auto agent = validate_a2a_agent_upsert(std::move(input));
  if (!agent) return std::unexpected(std::move(agent.error()));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  auto id = a2a_upsert_row(service.db, *agent, *now);
  if (!id) return std::unexpected(std::move(id.error()));
  // Set before the secret steps: if one of them fails, a2a_upsert still knows that the row
  // changed.
  written = *id;

  auto stored = secrets::secret_list_for_owner(service.secrets, kSecretOwnerType, *id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Removes secrets whose header is gone from the save or is now plain. With "X-Key" and "X-Old"
  // stored and a secret header "x-key" saved, "X-Old" is deleted and "X-Key" stays, since names
  // are compared in lower case.
  for (const auto& ref : *stored) {
    if (ref.kind != kSecretKind) continue;
    const std::string label = ascii_lower(ref.label);
    const bool kept = std::ranges::any_of(
        agent->headers, [&](const A2aHeaderRecord& h) { return h.secret && ascii_lower(h.name) == label; });
    if (kept) continue;
    // Deletes under the stored spelling, as the saved headers may spell the name differently or
    // lack it.
    if (auto done = secrets::secret_delete(service.secrets, a2a_header_secret_key(*id, ref.label)); !done)
      return std::unexpected(std::move(done.error()));
  }
  for (const auto& header : agent->headers) {
    if (!header.secret) continue;
    const auto key = a2a_header_secret_key(*id, header.name);
    // A given value is stored. No value with `configured` set leaves the stored secret alone,
    // since loaded records never show the value to send back. No value and not configured removes
    // it.
    if (header.value) {
      if (auto done = secrets::secret_upsert(service.secrets, key, *header.value); !done)
        return std::unexpected(std::move(done.error()));
    } else if (!header.configured) {
      if (auto done = secrets::secret_delete(service.secrets, key); !done) return std::unexpected(std::move(done.error()));
    }
  }
  // Read back rather than built from the input, so the result has its secret values withheld and
  // `configured` taken from the store.
  auto saved = a2a_get(service, *id);
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (!*saved) return std::unexpected(fmt::format(fmt::runtime(kSavedNotReloaded), *id));
  return std::move(**saved);
}

}  // namespace

std::expected<A2aAgentRecord, std::string> a2a_upsert(const A2aService& service, A2aAgentUpsert input) {
  std::optional<std::string> written;
  auto saved = upsert_agent(service, std::move(input), written);
  // Its row or its secrets changed: calls load the agent afresh.
  if (written) service.runtime.forget_loaded_agent(*written);
  return saved;
}

std::expected<void, std::string> a2a_delete(const A2aService& service, const std::string& id) {
  // If the row cannot be deleted, its secrets stay and the agent remains whole.
  if (auto done = a2a_delete_row(service.db, id); !done) return done;
  // The result is held until the runtime has forgotten the agent, because the row is already gone
  // even when this fails.
  auto removed = secrets::secret_delete_owner(service.secrets, kSecretOwnerType, id);
  service.runtime.forget_loaded_agent(id);
  return removed;
}

std::expected<A2aAgentRecord, std::string> a2a_existing_agent(const A2aService& service, const std::string& id) {
  auto agent = a2a_get(service, id);
  if (!agent) return std::unexpected(std::move(agent.error()));
  if (!*agent) return std::unexpected(fmt::format(fmt::runtime(kAgentNotFound), shown_id(id)));
  return std::move(**agent);
}

std::expected<std::shared_ptr<const A2aAgentRecord>, std::string> a2a_agent_for_call(const A2aService& service,
                                                                                     const std::string& id) {
  // The shared pointer keeps the record alive for the call even if the runtime forgets the agent
  // meanwhile.
  if (auto loaded = service.runtime.loaded_agent(id)) return loaded;
  auto agent = a2a_existing_agent(service, id);
  if (!agent) return std::unexpected(std::move(agent.error()));
  return std::make_shared<const A2aAgentRecord>(std::move(*agent));
}

std::expected<A2aRuntimeStatus, std::string> a2a_start_agent_by_id(const A2aService& service, const std::string& id) {
  // Taken before the row is read; a mark taken later would not cover a change made between the
  // read and the mark.
  const auto mark = service.runtime.loaded_agents_mark();
  auto agent = a2a_existing_agent(service, id);
  if (!agent) return std::unexpected(std::move(agent.error()));
  auto status = service.runtime.start_agent(*agent);
  if (!status) {
    // After a failed start, calls read the stored agent again instead of an earlier loaded one.
    service.runtime.forget_loaded_agent(id);
    return status;
  }
  // Without a cached discovery the row is left alone. A discovery that cannot be stored fails this
  // call, although the runtime's start has succeeded by then.
  if (auto found = service.runtime.cached_discovery(id)) {
    if (auto stored = a2a_update_discovery(service.db, found->summary, *found->card_text, found->card_url); !stored)
      return std::unexpected(std::move(stored.error()));
  }
  // Calls go on with what this start read (its secret values among it) and
  // the row as the discovery left it.
  if (auto row = a2a_get_row(service.db, id); row && *row) {
    (*row)->headers = std::move(agent->headers);
    (*row)->resolved_headers = std::move(agent->resolved_headers);
    // Skipped without error when the row cannot be read again: the start still counts, and the
    // loaded record is only a shortcut for later calls.
    service.runtime.keep_loaded_agent(std::move(**row), mark);
  }
  return status;
}

std::expected<A2aRuntimeStatus, std::string> a2a_stop_agent_by_id(const A2aService& service, const std::string& id) {
  // Looked up first so that an unknown id gives the not-found text instead of reaching the
  // runtime.
  auto agent = a2a_existing_agent(service, id);
  if (!agent) return std::unexpected(std::move(agent.error()));
  return service.runtime.stop_agent(id);
}

std::expected<std::vector<A2aAgentCardSummary>, std::string> list_a2a_agent_cards_body(const A2aService& service) {
  auto agents = a2a_list(service);
  if (!agents) return std::unexpected(std::move(agents.error()));
  return service.runtime.agent_cards(*agents);
}

std::expected<std::vector<A2aRuntimeStatus>, std::string> list_a2a_runtime_statuses_body(const A2aService& service) {
  auto agents = a2a_list(service);
  if (!agents) return std::unexpected(std::move(agents.error()));
  return service.runtime.list_statuses(*agents);
}

void start_enabled_a2a_agents(const A2aService& service) {
  auto agents = a2a_list(service);
  if (!agents) return;
  for (const auto& agent : *agents) {
    if (!agent.enabled) continue;
    // Goes by id, so the agent is read again when its turn comes and a change made since the list
    // was read is seen.
    if (auto started = a2a_start_agent_by_id(service, agent.id); !started)
      (void)service.runtime.mark_failed(agent.id, fmt::format(fmt::runtime(kStartupFailed), started.error()));
  }
}

}  // namespace morvane::a2a
