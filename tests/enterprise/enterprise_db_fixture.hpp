/*
 * Gives enterprise database tests a fixture that writes generation rows, renders tables as text
 * and builds staged revisions in memory. A test typically sets up a state, acts through store(),
 * and compares the text from before and after. The helpers work on the database of the base
 * fixture, so they see what the store has committed.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "enterprise/enterprise.hpp"
#include "file_access/file_access_db_fixture.hpp"

namespace morvane::enterprise::testing {

// A created database with the generation store on it, and rows written
// directly where a test needs a state no operation makes on its own.
class EnterpriseDbTest : public file_access::testing::FileAccessDbTest {
 protected:
  EnterpriseGenerationStore store() const { return {db()}; }

  // The values are placed in the SQL text as they are, so none may contain a single quote. Only
  // status "current" gets a commit time, one second after the start, and an empty error is stored
  // as NULL.
  void add_generation(const std::string& id, const std::string& enterprise, const std::string& manifest,
                      const std::string& status, const std::string& error = "") {
    exec("INSERT INTO enterprise_sync_generations (id, enterprise_id, manifest_id, status, started_at, committed_at, "
         "error) VALUES ('" + id + "', '" + enterprise + "', '" + manifest + "', '" + status +
         "', '2026-01-01T00:00:00Z', " + (status == "current" ? "'2026-01-01T00:00:01Z'" : "NULL") + ", " +
         (error.empty() ? "NULL" : "'" + error + "'") + ")");
  }

  // "id=status/error" of every generation, by id.
  std::string generations() {
    // Two rows could read "g1=current/;g2=failed/boom". A NULL error and an empty one look alike,
    // and an empty table gives "".
    return text("SELECT COALESCE(group_concat(id || '=' || status || '/' || COALESCE(error, ''), ';'), '') FROM "
                "(SELECT * FROM enterprise_sync_generations ORDER BY id)");
  }

  // Every row of the tables a sync writes, as text.
  std::string fingerprint() {
    // One read transaction covers all the tables, so the text shows a single state. Equal text
    // before and after an operation means that it changed no row here.
    auto value = db::db_read(db(), "test.rows", "test", [](db::Transaction& tx) -> std::expected<std::string, std::string> {
      std::string all;
      for (const char* table : {"enterprise_sync_generations", "enterprise_artifact_revisions", "enterprise_artifacts",
                                "model_endpoints", "mcp_servers", "processes", "process_versions", "app_settings",
                                "settings_sections", "enterprise_file_access_policies",
                                "enterprise_file_access_state", "file_jobs"}) {
        // A table name cannot be a bound parameter, so it is joined in from the fixed list above.
        // The sort by first column keeps the text independent of storage order.
        auto rows = tx.prepare(std::string("SELECT * FROM ") + table + " ORDER BY 1");
        if (!rows) return std::unexpected(rows.error().message);
        all += table;
        all += ":";
        for (;;) {
          auto row = rows->step();
          if (!row) return std::unexpected(row.error().message);
          // An empty result is an error, while a false value marks the end of the rows.
          if (!*row) break;
          for (int c = 0; c < rows->column_count(); ++c) {
            all += rows->column_is_null(c) ? std::string("NULL") : rows->column_text(c);
            all += ",";
          }
          all += ";";
        }
        all += "\n";
      }
      return all;
    });
    EXPECT_TRUE(value.has_value()) << value.error();
    return value.value_or("");
  }

  // Touches no database. Two calls with the same artifact and different rev or descriptor make
  // competing revisions of one skill; fields not set here keep their defaults.
  static StagedArtifactRevision revision(const std::string& artifact, const std::string& rev,
                                         const std::string& descriptor = "{\"a\":1}") {
    StagedArtifactRevision r;
    r.artifact_id = artifact;
    r.kind = "skill";
    r.revision = rev;
    r.name = "Name " + artifact;
    r.descriptor_json = descriptor;
    r.status = "installed";
    return r;
  }
};

}  // namespace morvane::enterprise::testing
