/*
 * Replaces the search mirror's insert trigger with one that filters by kind.
 */
#include "db/schema/chunk_f.hpp"

namespace morvane::db::schema {

// The delete trigger stays as it is and matches no row for skipped kinds.
const std::string_view kChunkFSql = R"sql(
DROP TRIGGER agent_event_search_insert;
CREATE TRIGGER agent_event_search_insert AFTER INSERT ON agent_events
 WHEN new.kind<>'tool_start' AND new.kind<>'turn_end' AND new.kind<>'progress' BEGIN
 INSERT INTO agent_event_search(session_id,seq,payload) VALUES(new.session_id,new.seq,new.payload);
END;
)sql";

}  // namespace morvane::db::schema
