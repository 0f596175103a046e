#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace morvane::db {
class Connection;
}

namespace morvane::db::schema {

inline constexpr int kSchemaVersion = 14;
// "MRVN" read as a big-endian 32-bit number.
inline constexpr std::int64_t kApplicationIdTag = 0x4D52564E;

// Brings the database file to the current schema on a connection of its own,
// closed before returning: a new, empty file receives the whole schema and the
// application id in one transaction; a file of schema 5 to 13 is first copied
// to a backup beside it and then migrated in one transaction. A file of schema
// 14 is not written. A file that belongs to another application, holds
// foreign tables or has an unsupported version is refused unchanged.
std::expected<void, std::string> create_or_migrate(const std::filesystem::path& path);
// The same, returning the connection open: while it is, the database's WAL
// and shared-memory files stay, so the next connection to open does not make
// them again.
std::expected<Connection, std::string> open_migrated(const std::filesystem::path& path);

// The statements that give a new, empty file the current schema: the first
// version's, then every migration's, in order.
std::string schema_creation_script();

// Tables whose names do not begin with "sqlite_".
std::expected<std::int64_t, std::string> count_user_tables(Connection& db);

// "{stem}.before-agent-history-{ns}.sqlite" beside the database.
std::filesystem::path migration_backup_path(const std::filesystem::path& database,
                                            std::uint64_t nanoseconds_since_epoch);

}  // namespace morvane::db::schema
