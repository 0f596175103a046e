/*
 * Links process runs into trees; deleting a parent sets its children's link to NULL, making them
 * roots.
 */
#include "db/schema/chunk_g.hpp"

namespace morvane::db::schema {

const std::string_view kChunkGSql = R"sql(
ALTER TABLE process_runs ADD COLUMN parent_run_id TEXT REFERENCES process_runs(id) ON DELETE SET NULL;
CREATE INDEX idx_process_runs_parent ON process_runs (parent_run_id);
)sql";

}  // namespace morvane::db::schema
