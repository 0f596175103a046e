/*
 * Supplies one SQL script that fills an existing schema with work stopped halfway, for code that
 * has to deal with such rows. It only inserts, so the tables must be there before it is run. Ids
 * and timestamps are fixed, which lets a test look up a row by name and tell an untouched time
 * from a newly written one.
 */
#pragma once

// Rows a previous process could have left behind: a running chat run with a
// running and a waiting step, a running process-node run under a running
// process run, and a waiting chat run with its approval.

namespace morvane::testing {

// Parents are inserted before the rows that name them: conversations before their runs, runs
// before steps and approvals, and process, version, process run and node run before `orun-a`,
// which hangs on `pnode` and has no conversation. Some rows differ on purpose-relevant details:
// `s-other` is a running step inside the waiting run `run-w`, `prun-gate` waits at a manual gate,
// and the summary of `prun` is two spaces while that of `prun-gate` is empty. Only `s-run` carries
// a non-empty detail.
inline constexpr const char* kInterruptedRunsSql = R"sql(
INSERT INTO conversations (id, title, created_at, updated_at) VALUES
  ('c-run', 'Running', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),
  ('c-wait', 'Waiting', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
INSERT INTO execution_runs (id, conversation_id, root_message_id, status, started_at) VALUES
  ('run-a', 'c-run', 'm1', 'running', '2026-01-01T00:00:01Z'),
  ('run-w', 'c-wait', 'm2', 'waiting', '2026-01-01T00:00:01Z');
INSERT INTO execution_steps (id, run_id, agent_name, step_type, status, title, detail, started_at) VALUES
  ('s-run', 'run-a', 'orchestrator', 'tool', 'running', 'Reading', 'Opened the file', '2026-01-01T00:00:02Z'),
  ('s-wait', 'run-a', 'orchestrator', 'approval', 'waiting', 'Asking', '', '2026-01-01T00:00:02Z'),
  ('s-other', 'run-w', 'orchestrator', 'approval', 'running', 'Asking', '', '2026-01-01T00:00:02Z');
INSERT INTO execution_pending_approvals (id, run_id, batch_id, call_id, capability_kind, capability_id,
  capability_name, effect, approval_payload_json, created_at, updated_at) VALUES
  ('approval-w', 'run-w', 'b1', 'call1', 'tool', 'fs', 'write_file', 'write', '{}', '2026-01-01T00:00:03Z',
   '2026-01-01T00:00:03Z');
INSERT INTO processes (id, title, draft_json, created_at, updated_at) VALUES
  ('proc', 'Process', '{}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
INSERT INTO process_versions (process_id, version, title, snapshot_json, published_at) VALUES
  ('proc', '1', 'Process', '{}', '2026-01-01T00:00:00Z');
INSERT INTO process_runs (id, process_id, process_version, status, summary, started_at, updated_at) VALUES
  ('prun', 'proc', '1', 'running', '  ', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),
  ('prun-gate', 'proc', '1', 'waiting_manual_gate', '', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
INSERT INTO process_node_runs (id, run_id, node_id, node_label, attempt, status, started_at) VALUES
  ('pnode', 'prun', 'n1', 'Node', 1, 'running', '2026-01-01T00:00:00Z');
INSERT INTO execution_runs (id, process_node_run_id, status, started_at) VALUES
  ('orun-a', 'pnode', 'running', '2026-01-01T00:00:01Z');
INSERT INTO execution_steps (id, run_id, agent_name, step_type, status, started_at) VALUES
  ('s-node', 'orun-a', 'worker', 'model', 'running', '2026-01-01T00:00:02Z');
)sql";

}  // namespace morvane::testing
