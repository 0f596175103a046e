/*
 * Holds the SQL for the secret_refs table, which records who owns a secret but not its value. Each
 * function runs one statement in the caller's transaction and leaves the commit to the caller.
 * Reads turn rows into ids or SecretRef values through row functions that check the column types,
 * so a damaged row gives an error and not a converted value. Callers look up an id by key first,
 * then touch, persist or delete by that id.
 */
#include "secrets/secret_ref_storage.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "db/connection.hpp"

namespace morvane::secrets {
namespace {

using db::Statement;
using db::Transaction;

// A NULL is a valid result here and gives nullopt, while a number or blob is an error that names
// the column.
std::expected<std::optional<std::string>, std::string> optional_text(const Statement& row, int column,
                                                                     const char* name) {
  // The type is asked before the text is read, because SQLite converts a value on a text read and
  // its reported type is undefined after that. Reading first could let a number pass as text.
  const int type = sqlite3_column_type(row.native(), column);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) {
    return std::unexpected(fmt::format("Column '{}' of a secret reference is not a text", name));
  }
  return row.column_text(column);
}

// Builds on optional_text and turns its NULL result into the same error as a wrong type, so
// callers can use the string without another test.
std::expected<std::string, std::string> required_text(const Statement& row, int column, const char* name) {
  auto text = optional_text(row, column, name);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::unexpected(fmt::format("Column '{}' of a secret reference is not a text", name));
  return std::move(**text);
}

// Reads column 0, so a query that uses it must select the id first.
std::expected<std::string, std::string> id_column(const Statement& row) { return required_text(row, 0, "id"); }

// Reads by position, so the SELECT must list id, owner_type, owner_id, kind, provider and label in
// this order. The names passed along only serve the error text. Provider alone may be NULL, and
// the first bad column ends the read.
std::expected<SecretRef, std::string> secret_ref_row(const Statement& row) {
  auto id = required_text(row, 0, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto type = required_text(row, 1, "owner_type");
  if (!type) return std::unexpected(std::move(type.error()));
  auto owner = required_text(row, 2, "owner_id");
  if (!owner) return std::unexpected(std::move(owner.error()));
  auto kind = required_text(row, 3, "kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto provider = optional_text(row, 4, "provider");
  if (!provider) return std::unexpected(std::move(provider.error()));
  auto label = required_text(row, 5, "label");
  if (!label) return std::unexpected(std::move(label.error()));
  return SecretRef{std::move(*id),   std::move(*type),     std::move(*owner),
                   std::move(*kind), std::move(*provider), std::move(*label)};
}

}  // namespace

// COALESCE stands on both sides because in SQL a comparison with NULL is never true. With a plain
// `=`, a reference saved without a provider would not be found again, and secret_upsert would add
// a second row for the same key.
std::expected<std::optional<std::string>, std::string> find_secret_ref_id(Transaction& tx, const SecretKey& key) {
  return tx.query_optional(
      "SELECT id\n"
      "FROM secret_refs\n"
      "WHERE owner_type = ?1\n"
      "AND owner_id = ?2\n"
      "AND kind = ?3\n"
      "AND COALESCE(provider, '') = COALESCE(?4, '')\n"
      "AND label = ?5",
      id_column, key.owner_type, key.owner_id, key.kind, key.provider, key.label);
}

std::expected<void, std::string> touch_secret_ref(Transaction& tx, const std::string& time, const std::string& id) {
  return tx.run("UPDATE secret_refs SET last_used_at = ?1 WHERE id = ?2", time, id);
}

// `exists` must come from a lookup of the same key, since it alone picks between update and
// insert. On an update the key is not used: the row was found by it, so its columns already match.
std::expected<void, std::string> persist_secret_ref(Transaction& tx, const std::string& time, const std::string& id,
                                                    const SecretKey& key, bool exists) {
  if (exists) {
    return tx.run(
        "UPDATE secret_refs\n"
        "SET updated_at = ?1\n"
        "WHERE id = ?2",
        time, id);
  }
  // ?7 is bound once and used twice, so created_at and updated_at start out equal. last_used_at is
  // not set here; touch_secret_ref fills it on the first counted read.
  return tx.run(
      "INSERT INTO secret_refs (\n"
      "id,\n"
      "owner_type,\n"
      "owner_id,\n"
      "kind,\n"
      "provider,\n"
      "label,\n"
      "created_at,\n"
      "updated_at\n"
      ")\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
      id, key.owner_type, key.owner_id, key.kind, key.provider, key.label, time);
}

std::expected<void, std::string> delete_secret_ref(Transaction& tx, const std::string& id) {
  return tx.run("DELETE FROM secret_refs WHERE id = ?1", id);
}

// The column order of the SELECT is the one secret_ref_row reads by position. SQLite sorts NULL
// before any text, which puts references without a provider first.
std::expected<std::vector<SecretRef>, std::string> list_secret_refs_for_owner(Transaction& tx,
                                                                              const std::string& owner_type,
                                                                              const std::string& owner_id) {
  return tx.query_rows(
      "SELECT id, owner_type, owner_id, kind, provider, label\n"
      "FROM secret_refs\n"
      "WHERE owner_type = ?1 AND owner_id = ?2\n"
      "ORDER BY provider, kind, label, created_at",
      secret_ref_row, owner_type, owner_id);
}

std::expected<std::vector<std::string>, std::string> list_secret_ref_ids_for_owner(Transaction& tx,
                                                                                   const std::string& owner_type,
                                                                                   const std::string& owner_id) {
  return tx.query_rows("SELECT id FROM secret_refs WHERE owner_type = ?1 AND owner_id = ?2", id_column, owner_type,
                       owner_id);
}

std::expected<void, std::string> delete_secret_refs_for_owner(Transaction& tx, const std::string& owner_type,
                                                              const std::string& owner_id) {
  return tx.run("DELETE FROM secret_refs WHERE owner_type = ?1 AND owner_id = ?2", owner_type, owner_id);
}

}  // namespace morvane::secrets
