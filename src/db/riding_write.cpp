/*
 * Runs an optional extra write inside a caller's transaction, with a savepoint confining its
 * failure.
 */
#include "db/riding_write.hpp"

#include "db/connection.hpp"

namespace morvane::db {

std::expected<void, std::string> run_riding_write(Transaction& tx, const RidingWrite& rider) {
  if (!rider) return {};
  if (auto saved = tx.run("SAVEPOINT riding_write"); !saved) return saved;
  if (rider(tx)) return tx.run("RELEASE riding_write");
  if (auto undone = tx.run("ROLLBACK TO riding_write"); !undone) return undone;
  // ROLLBACK TO keeps the savepoint open, so it must still be released.
  return tx.run("RELEASE riding_write");
}

}  // namespace morvane::db
