#include "db/schema/chunk_d.hpp"

namespace morvane::db::schema {

const std::string_view kChunkDSql = R"sql(
ALTER TABLE agent_epochs ADD COLUMN prefix_hash TEXT;
ALTER TABLE agent_epochs ADD COLUMN checkpoint_hash TEXT;
)sql";

}  // namespace morvane::db::schema
