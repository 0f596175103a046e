/*
 * Adds epoch checksums and partial indexes that drop a call once its sequence is set.
 */
#include "db/schema/chunk_d.hpp"

namespace morvane::db::schema {

// The agent_epoch_immutable trigger aborts updates, so older epochs cannot be backfilled.
const std::string_view kChunkDSql = R"sql(
ALTER TABLE agent_epochs ADD COLUMN prefix_hash TEXT;
ALTER TABLE agent_epochs ADD COLUMN checkpoint_hash TEXT;
CREATE INDEX agent_call_unresolved ON agent_calls(session_id) WHERE result_seq IS NULL;
CREATE INDEX agent_call_unpresented ON agent_calls(session_id) WHERE call_id=parent_id AND presentation_seq IS NULL;
)sql";

}  // namespace morvane::db::schema
