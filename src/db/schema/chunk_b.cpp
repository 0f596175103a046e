/*
 * Builds the journal schema around agent_sessions: events, epochs, requests, calls and staging
 * rows hang off a session by cascading foreign keys, and a session in turn off a conversation, a
 * process run or an execution run. Inserting an event also copies its payload into the full-text
 * table by trigger, and deleting the event removes that copy. Updates to events and epochs abort,
 * so a change has to arrive as a new row. The conversations table must already exist, because the
 * last statement reads it.
 */
#include "db/schema/chunk_b.hpp"

namespace morvane::db::schema {

// The immutability triggers stop only UPDATE, so the cascade from a deleted session can still
// remove its rows. An fts5 table cannot carry foreign keys, which is why a trigger has to clear
// the mirror. UNIQUE(session_id,source_id) makes a second event from the same source fail within a
// session, while another session may reuse the id. The partial unique index allows one pending
// request per session: a second fails until the first becomes completed or failed, and finished
// requests are not limited.
const std::string_view kChunkBSql = R"sql(
CREATE TABLE agent_sessions (
 id TEXT PRIMARY KEY,
 conversation_id TEXT REFERENCES conversations(id) ON DELETE CASCADE,
 process_run_id TEXT REFERENCES process_runs(id) ON DELETE CASCADE,
 execution_run_id TEXT REFERENCES execution_runs(id) ON DELETE CASCADE,
 epoch INTEGER NOT NULL DEFAULT 0,
 next_seq INTEGER NOT NULL DEFAULT 1,
 invalidated INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE agent_epochs (
 session_id TEXT NOT NULL REFERENCES agent_sessions(id) ON DELETE CASCADE,
 epoch INTEGER NOT NULL,
 prefix_json TEXT NOT NULL,
 config_hash TEXT NOT NULL,
 checkpoint TEXT,
 retained_seq INTEGER NOT NULL,
 reason TEXT NOT NULL,
 previous_epoch INTEGER,
 PRIMARY KEY(session_id,epoch)
);
CREATE TABLE agent_events (
 session_id TEXT NOT NULL REFERENCES agent_sessions(id) ON DELETE CASCADE,
 seq INTEGER NOT NULL,
 source_id TEXT NOT NULL,
 kind TEXT NOT NULL,
 payload TEXT NOT NULL,
 payload_hash TEXT NOT NULL,
 created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
 PRIMARY KEY(session_id,seq),
 UNIQUE(session_id,source_id)
);
CREATE INDEX agent_event_kind ON agent_events(session_id,kind,seq);
CREATE VIRTUAL TABLE agent_event_search USING fts5(session_id UNINDEXED, seq UNINDEXED, payload);
CREATE TRIGGER agent_event_search_insert AFTER INSERT ON agent_events BEGIN
 INSERT INTO agent_event_search(session_id,seq,payload) VALUES(new.session_id,new.seq,new.payload);
END;
CREATE TRIGGER agent_event_search_delete AFTER DELETE ON agent_events BEGIN
 DELETE FROM agent_event_search WHERE session_id=old.session_id AND seq=old.seq;
END;
CREATE TRIGGER agent_event_immutable BEFORE UPDATE ON agent_events BEGIN
 SELECT RAISE(ABORT,'Agent history is immutable');
END;
CREATE TRIGGER agent_epoch_immutable BEFORE UPDATE ON agent_epochs BEGIN
 SELECT RAISE(ABORT,'Context epochs are immutable');
END;
CREATE TABLE agent_requests (
 id TEXT PRIMARY KEY,
 session_id TEXT NOT NULL REFERENCES agent_sessions(id) ON DELETE CASCADE,
 epoch INTEGER NOT NULL,
 through_seq INTEGER NOT NULL,
 run_id TEXT NOT NULL,
 prefix_hash TEXT NOT NULL,
 history_count INTEGER NOT NULL,
 history_hash TEXT NOT NULL,
 status TEXT NOT NULL CHECK(status IN ('pending','completed','failed'))
);
CREATE UNIQUE INDEX agent_request_pending ON agent_requests(session_id) WHERE status='pending';
CREATE TABLE agent_calls (
 session_id TEXT NOT NULL REFERENCES agent_sessions(id) ON DELETE CASCADE,
 call_id TEXT NOT NULL,
 parent_id TEXT NOT NULL,
 name TEXT NOT NULL,
 started INTEGER NOT NULL DEFAULT 0,
 result_seq INTEGER,
 PRIMARY KEY(session_id,call_id)
);
CREATE TABLE agent_compaction_staging (
 session_id TEXT NOT NULL REFERENCES agent_sessions(id) ON DELETE CASCADE,
 snapshot_hash TEXT NOT NULL,
 chunk_index INTEGER NOT NULL,
 checkpoint TEXT NOT NULL,
 PRIMARY KEY(session_id,snapshot_hash,chunk_index)
);
CREATE TABLE agent_legacy_imports (
 conversation_id TEXT PRIMARY KEY REFERENCES conversations(id) ON DELETE CASCADE
);
INSERT INTO agent_legacy_imports SELECT id FROM conversations;
)sql";

}  // namespace morvane::db::schema
