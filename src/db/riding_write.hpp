#pragma once

#include <expected>
#include <functional>
#include <string>

namespace morvane::db {

class Transaction;

// A caller's own write made in another operation's transaction, after that
// operation's writes: one commit for both. It keeps its result to itself.
using RidingWrite = std::function<std::expected<void, std::string>(Transaction&)>;

// Runs `rider` (none: nothing) in a savepoint of its own: a rider that fails
// is undone alone and the operation's writes stay. Fails only when the
// savepoint itself cannot be made, let go or undone.
std::expected<void, std::string> run_riding_write(Transaction& tx, const RidingWrite& rider);

}  // namespace morvane::db
