/*
 * Indexes calls by session and result sequence for lookups from an outcome.
 */
#include "db/schema/chunk_e.hpp"

namespace morvane::db::schema {

const std::string_view kChunkESql = R"sql(
CREATE INDEX agent_call_result ON agent_calls(session_id,result_seq);
)sql";

}  // namespace morvane::db::schema
