#include "db/schema/chunk_c.hpp"

namespace morvane::db::schema {

// The working task is built from the older members; a JSON null counts as a
// missing member, and arrays or objects are copied as JSON values (the `->`
// operator keeps them typed through json_object).
const std::string_view kChunkCSql = R"sql(
ALTER TABLE agent_calls ADD COLUMN run_id TEXT;
ALTER TABLE agent_calls ADD COLUMN arguments_json TEXT;
ALTER TABLE agent_calls ADD COLUMN execution_tool_id TEXT;
ALTER TABLE agent_calls ADD COLUMN execution_arguments_json TEXT;
ALTER TABLE agent_calls ADD COLUMN presentation_seq INTEGER;
UPDATE agent_calls SET presentation_seq=(
 SELECT seq FROM agent_events e WHERE e.session_id=agent_calls.session_id AND e.source_id='result:' || agent_calls.call_id
);
CREATE INDEX agent_call_run ON agent_calls(session_id,run_id);
UPDATE conversations SET runtime_state_json=json_set(runtime_state_json,'$.activeTask',json_object(
 'objective', COALESCE(NULLIF(runtime_state_json -> '$.latestTaskState.goal','null'),
                       NULLIF(runtime_state_json -> '$.planGoal','null')),
 'constraints', COALESCE(NULLIF(runtime_state_json -> '$.latestTaskState.constraints','null'), json('[]')),
 'pending', COALESCE(NULLIF(runtime_state_json -> '$.todoItems','null'),
                     NULLIF(runtime_state_json -> '$.latestTaskState.unknown','null'), json('[]')),
 'nextAction', NULLIF(runtime_state_json -> '$.latestTaskState.nextObjective','null')
))
WHERE runtime_state_json IS NOT NULL
  AND json_valid(runtime_state_json)
  AND json_type(runtime_state_json)='object'
  AND json_type(runtime_state_json,'$.activeTask') IS NULL;
UPDATE execution_runs SET state_json=json_set(state_json,'$.activeTask',json_object(
 'objective', COALESCE(NULLIF(state_json -> '$.taskState.goal','null'),
                       NULLIF(state_json -> '$.planGoal','null')),
 'constraints', COALESCE(NULLIF(state_json -> '$.taskState.constraints','null'), json('[]')),
 'pending', COALESCE(NULLIF(state_json -> '$.todoItems','null'),
                     NULLIF(state_json -> '$.taskState.unknown','null'), json('[]')),
 'nextAction', NULLIF(state_json -> '$.taskState.nextObjective','null')
))
WHERE state_json IS NOT NULL
  AND json_valid(state_json)
  AND json_type(state_json)='object'
  AND json_type(state_json,'$.activeTask') IS NULL;
CREATE TABLE agent_payloads (
 session_id TEXT NOT NULL REFERENCES agent_sessions(id) ON DELETE CASCADE,
 digest TEXT NOT NULL,
 mime_type TEXT NOT NULL,
 bytes BLOB NOT NULL,
 PRIMARY KEY(session_id,digest)
);
CREATE TRIGGER agent_payload_immutable BEFORE UPDATE ON agent_payloads BEGIN
 SELECT RAISE(ABORT,'Agent payloads are immutable');
END;
)sql";

}  // namespace morvane::db::schema
