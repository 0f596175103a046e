/*
 * Lists, saves and deletes MCP servers across two stores: rows in the database and secret values
 * in the credential store, tied together by mcp_variable_secret_key. A save validates, checks the
 * name and whether the server is managed, writes the row, brings the secrets in line and reloads
 * the result. A delete goes from the runtime to the row to the secrets. Records handed out pass
 * through mcp_load_server, which strips secret values. The stores are written one after the other,
 * so an error from a later step comes back with the earlier writes in place.
 */
#include "mcp/mcp_server_operations.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "mcp/mcp_runtime.hpp"
#include "mcp/mcp_storage.hpp"
#include "utils/text.hpp"

namespace morvane::mcp {
namespace {

// ASCII letters compared without case, every other byte as is.
bool same_name(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

// True also for a change without a secret_value, which means keep; both callers rely on that to
// spare the stored secret. Names match exactly, case included.
bool names_a_change(const std::vector<McpSecretChange>& changes, const std::string& name) {
  return std::ranges::any_of(changes, [&](const McpSecretChange& c) { return c.name == name; });
}

}  // namespace

secrets::SecretKey mcp_variable_secret_key(const std::string& server_id, const std::string& name) {
  // The variable name goes into the label and the provider stays null. Loading, saving and storing
  // must all build the same key, or a stored secret is no longer found.
  return secrets::SecretKey{kSecretOwnerType, server_id, kSecretKind, std::nullopt, name};
}

std::expected<McpServerRecord, std::string> mcp_load_server(const McpRepository& repo, McpServerRecord record) {
  // Set on the copy handed out; the row itself is not rewritten here.
  if (record.transport == "stdio" && record.stdio_launch_mode == "executable") record.sandbox.enabled = true;
  for (auto& variable : record.variables) {
    if (!variable.secret) {
      variable.configured = variable.value.has_value();
      continue;
    }
    // Cleared before the lookup, so a value that was in the row does not reach the caller. Of the
    // lookup's result just its presence is used.
    variable.value.reset();
    auto stored = secrets::secret_lookup(repo.secrets, mcp_variable_secret_key(record.id, variable.name));
    // A failed lookup fails the record instead of showing the variable as not configured.
    if (!stored) return std::unexpected(std::move(stored.error()));
    variable.configured = stored->has_value();
  }
  return record;
}

std::expected<std::vector<McpServerRecord>, std::string> mcp_list(const McpRepository& repo) {
  auto records = mcp_list_records(repo.db);
  if (!records) return std::unexpected(std::move(records.error()));
  for (auto& record : *records) {
    // The record is moved out and put back into the same slot, which keeps the listing order. One
    // record that fails to load fails the whole list.
    auto loaded = mcp_load_server(repo, std::move(record));
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    record = std::move(*loaded);
  }
  return records;
}

std::expected<void, std::string> mcp_store_variable_secrets(const McpRepository& repo, const std::string& id,
                                                            const std::vector<McpSecretChange>& changes) {
  for (const auto& change : changes) {
    if (!change.secret_value) continue;
    const auto key = mcp_variable_secret_key(id, change.name);
    if (!*change.secret_value) {
      if (auto done = secrets::secret_delete(repo.secrets, key); !done) return done;
      continue;
    }
    const std::string_view value = trim_unicode_whitespace(**change.secret_value);
    // A text of blanks, such as "  ", counts as no entry and leaves the stored secret alone;
    // clearing takes an explicit null.
    if (value.empty()) continue;
    if (auto done = secrets::secret_upsert(repo.secrets, key, value); !done)
      return std::unexpected(std::move(done.error()));
  }
  return {};
}

std::expected<McpServerRecord, std::string> mcp_save_server(const McpRepository& repo, McpServerUpsert input) {
  auto server = validate_mcp_server_upsert(std::move(input));
  if (!server) return std::unexpected(std::move(server.error()));
  auto stored = mcp_list_records(repo.db);
  if (!stored) return std::unexpected(std::move(stored.error()));
  for (const auto& other : *stored) {
    // Skips the server's own row, so saving "Files" again as "files" does not clash with itself.
    if (server->id && other.id == *server->id) continue;
    if (same_name(other.name, server->name)) return std::unexpected(kDuplicateName);
  }
  std::optional<McpServerRecord> previous;
  if (server->id) {
    auto found = mcp_get(repo.db, *server->id);
    if (!found) return std::unexpected(std::move(found.error()));
    // Refused before anything is written. An id without a row leaves `previous` empty, and the
    // save goes on with no old secrets to clear.
    if (*found && (*found)->managed) return std::unexpected(kManagedCannotChange);
    previous = std::move(*found);
  }
  // Copied because the upsert on the next line takes the server by move.
  const auto changes = server->secret_changes;
  // The row comes before the secrets because they are keyed by the id returned here, and the input
  // of a new server has none.
  auto id = mcp_upsert(repo.db, std::move(*server));
  if (!id) return std::unexpected(std::move(id.error()));
  if (previous) {
    for (const auto& variable : previous->variables) {
      // If the server had a secret A and the changes name just B, A's stored secret is deleted
      // here and B's change is applied below. Without this step the secret of a removed or renamed
      // variable would stay in the credential store.
      if (!variable.secret || names_a_change(changes, variable.name)) continue;
      if (auto done = secrets::secret_delete(repo.secrets, mcp_variable_secret_key(*id, variable.name)); !done)
        return std::unexpected(std::move(done.error()));
    }
  }
  if (auto done = mcp_store_variable_secrets(repo, *id, changes); !done) return std::unexpected(std::move(done.error()));
  auto saved = mcp_get(repo.db, *id);
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (!*saved) return std::unexpected(fmt::format(fmt::runtime(kSavedNotReloaded), *id));
  return mcp_load_server(repo, std::move(**saved));
}

std::expected<void, std::string> mcp_delete_server(const McpRepository& repo, const std::string& id) {
  auto found = mcp_get(repo.db, id);
  if (!found) return std::unexpected(std::move(found.error()));
  // An id without a row skips these checks and goes on to the deletes below, so secrets left under
  // that id can still be cleared.
  if (*found) {
    auto loaded = mcp_load_server(repo, std::move(**found));
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (loaded->managed) return std::unexpected(kManagedCannotDelete);
    // Nothing could stop a server whose row is gone.
    if (repo.runtime)
      if (auto stopped = repo.runtime->stop_server(*loaded); !stopped) return std::unexpected(std::move(stopped.error()));
  }
  // The row goes before the secrets, so a server whose row could not be deleted keeps them.
  if (auto done = mcp_delete(repo.db, id); !done) return done;
  return secrets::secret_delete_owner(repo.secrets, kSecretOwnerType, id);
}

std::expected<void, std::string> mcp_install_managed_server(const McpRepository& repo, const std::string& id,
                                                            const std::vector<McpVariableInput>& variables) {
  auto validated = validate_mcp_variables(variables);
  if (!validated) return std::unexpected(std::move(validated.error()));
  auto refs = secrets::secret_list_for_owner(repo.secrets, kSecretOwnerType, id);
  if (!refs) return std::unexpected(std::move(refs.error()));
  for (const auto& ref : *refs) {
    // Leaves alone secrets of another kind, those with a named provider and those a change names.
    // A null and an empty provider count alike.
    if (ref.kind != kSecretKind || (ref.provider && !ref.provider->empty()) ||
        names_a_change(validated->secret_changes, ref.label))
      continue;
    // Copies the provider as listed instead of calling mcp_variable_secret_key, which would put
    // null where the listed secret may have an empty text.
    const secrets::SecretKey key{ref.owner_type, ref.owner_id, ref.kind, ref.provider, ref.label};
    if (auto done = secrets::secret_delete(repo.secrets, key); !done) return done;
  }
  return mcp_store_variable_secrets(repo, id, validated->secret_changes);
}

}  // namespace morvane::mcp
