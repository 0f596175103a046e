#pragma once

#include "db/schema/base_script.hpp"
#include "db/schema/chunk_a.hpp"
#include "db/schema/chunk_b.hpp"
#include "db/schema/chunk_c.hpp"
#include "db/schema/chunk_d.hpp"
#include "db/schema/chunk_e.hpp"
#include "db/schema/chunk_f.hpp"
#include "db/schema/chunk_g.hpp"
#include "schema_test_support.hpp"
#include "utils/sha256.hpp"

#include <fmt/format.h>

namespace morvane::db::schema_test {

inline constexpr std::int64_t kTag = 0x4D52564E;

// A database of an older schema, made from the scripts the way that version
// left it: 5 is the base script, 6 and 7 add chunk A (they differ only in
// the recorded version), 8 adds chunk B, 9 chunk C, 10 chunk D, 11 chunk E, 12 chunk F, 13 chunk G.
inline void build_old_schema(RawDb& db, int version, std::string_view before_journal_sql = {}) {
  db.exec("BEGIN");
  db.exec(schema::kBaseSchemaSql);
  if (version >= 6) {
    db.exec(schema::kChunkASql);
  }
  if (!before_journal_sql.empty()) {
    db.exec(before_journal_sql);
  }
  if (version >= 8) {
    db.exec(schema::kChunkBSql);
  }
  if (version >= 9) {
    db.exec(schema::kChunkCSql);
  }
  if (version >= 10) {
    db.exec(schema::kChunkDSql);
  }
  if (version >= 11) {
    db.exec(schema::kChunkESql);
  }
  if (version >= 12) {
    db.exec(schema::kChunkFSql);
  }
  if (version >= 13) {
    db.exec(schema::kChunkGSql);
  }
  db.exec(fmt::format("PRAGMA user_version = {}", version));
  db.exec("COMMIT");
}

// Inserts one journal event with its checksum.
inline void insert_event(RawDb& db, std::string_view session, std::int64_t seq, std::string_view source_id,
                         std::string_view kind, std::string_view payload) {
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.get(),
                               "INSERT INTO agent_events(session_id,seq,source_id,kind,payload,payload_hash) "
                               "VALUES (?1,?2,?3,?4,?5,?6)",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  const std::string hash = sha256_hex(payload);
  sqlite3_bind_text(stmt, 1, session.data(), static_cast<int>(session.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt, 2, seq);
  sqlite3_bind_text(stmt, 3, source_id.data(), static_cast<int>(source_id.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 4, kind.data(), static_cast<int>(kind.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 5, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 6, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db.get());
  sqlite3_finalize(stmt);
}

}  // namespace morvane::db::schema_test
