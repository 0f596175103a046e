#include "db/schema/chunk_h.hpp"

namespace morvane::db::schema {

// The mirror's rows wait in a temporary table while it is made again under
// its own name; the triggers go with the old table and come back after.
// Each appended event flushes a segment of its own. Merging two segments
// of a level as soon as they are there keeps the levels short, so the
// all-at-once merge of a long level (16 segments by default), which
// rewrites most of the pages the mirror writes, is not reached. Leaves of
// 2000 bytes hold one event's terms whole, so its segment is one row.
const std::string_view kChunkHSql = R"sql(
DROP INDEX idx_execution_runs_process_node_started;
CREATE INDEX idx_execution_runs_process_node_started ON execution_runs (process_node_run_id, started_at)
 WHERE process_node_run_id IS NOT NULL;
DROP INDEX agent_event_kind;
CREATE INDEX agent_event_kind ON agent_events(session_id,kind,seq)
 WHERE kind='user' OR kind='environment' OR kind='progress' OR kind='legacy' OR kind='turn_end' OR kind='tool_outcome';
DROP TRIGGER agent_event_search_insert;
DROP TRIGGER agent_event_search_delete;
CREATE TEMP TABLE agent_event_search_rows AS SELECT rowid AS id,session_id,seq,payload FROM agent_event_search;
DROP TABLE agent_event_search;
CREATE VIRTUAL TABLE agent_event_search USING fts5(session_id UNINDEXED, seq UNINDEXED, payload, columnsize=0);
INSERT INTO agent_event_search(agent_event_search,rank) VALUES('pgsz',2000);
INSERT INTO agent_event_search(rowid,session_id,seq,payload) SELECT id,session_id,seq,payload FROM agent_event_search_rows ORDER BY id;
DROP TABLE temp.agent_event_search_rows;
INSERT INTO agent_event_search(agent_event_search,rank) VALUES('automerge',2);
INSERT INTO agent_event_search(agent_event_search,rank) VALUES('crisismerge',64);
CREATE TRIGGER agent_event_search_insert AFTER INSERT ON agent_events
 WHEN new.kind<>'tool_start' AND new.kind<>'turn_end' AND new.kind<>'progress' BEGIN
 INSERT INTO agent_event_search(session_id,seq,payload) VALUES(new.session_id,new.seq,new.payload);
END;
CREATE TRIGGER agent_event_search_delete AFTER DELETE ON agent_events BEGIN
 DELETE FROM agent_event_search WHERE session_id=old.session_id AND seq=old.seq;
END;
)sql";

}  // namespace morvane::db::schema
