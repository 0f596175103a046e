#include "db/schema/base_script.hpp"

namespace morvane::db::schema {

// Tables may name tables created further down in their foreign keys: SQLite
// resolves a reference only when a row is written.
const std::string_view kBaseSchemaSql = R"sql(
CREATE TABLE a2a_agents (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    description TEXT,
    card_url TEXT NOT NULL,
    timeout_seconds INTEGER NOT NULL DEFAULT 300 CHECK(timeout_seconds BETWEEN 5 AND 86400),
    polling_interval_seconds INTEGER NOT NULL DEFAULT 1 CHECK(polling_interval_seconds BETWEEN 1 AND 300),
    headers_json TEXT NOT NULL DEFAULT '[]',
    selected_interface_url TEXT,
    protocol_version TEXT,
    protocol_binding TEXT,
    capabilities_json TEXT NOT NULL DEFAULT '[]',
    security_schemes_json TEXT NOT NULL DEFAULT '{}',
    card_json TEXT,
    card_updated_at TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE agent_policies (
    id TEXT PRIMARY KEY,
    agent_name TEXT NOT NULL,
    server_name TEXT NOT NULL,
    tool_name TEXT,
    resource_prefix TEXT
);

CREATE TABLE app_settings (
    id TEXT PRIMARY KEY,
    active_model_endpoint_id TEXT,
    updated_at TEXT NOT NULL,
    tool_policy_json TEXT,
    document_tool_settings_json TEXT
);

CREATE TABLE compaction_artifacts (
    id TEXT PRIMARY KEY NOT NULL,
    conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    artifact_type TEXT NOT NULL DEFAULT 'tool_output',
    content_json TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE TABLE conversations (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    pinned INTEGER NOT NULL DEFAULT 0,
    archived INTEGER NOT NULL DEFAULT 0,
    planner_memory_json TEXT,
    planner_memory_cutoff_message_id TEXT,
    planner_memory_updated_at TEXT,
    hidden_from_threads INTEGER NOT NULL DEFAULT 0,
    runtime_state_json TEXT
);

CREATE TABLE delegation_artifacts (
    id TEXT PRIMARY KEY,
    plan_id TEXT NOT NULL REFERENCES delegation_plans(id) ON DELETE CASCADE,
    task_id TEXT REFERENCES delegation_tasks(id) ON DELETE SET NULL,
    logical_name TEXT NOT NULL,
    version INTEGER NOT NULL CHECK (version > 0),
    media_type TEXT NOT NULL DEFAULT 'application/json',
    content_json TEXT NOT NULL,
    provenance_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    UNIQUE (plan_id, logical_name, version)
);

CREATE TABLE delegation_decisions (
    id TEXT PRIMARY KEY,
    plan_id TEXT NOT NULL REFERENCES delegation_plans(id) ON DELETE CASCADE,
    task_id TEXT REFERENCES delegation_tasks(id) ON DELETE SET NULL,
    decision_type TEXT NOT NULL,
    rationale TEXT NOT NULL,
    evidence_json TEXT NOT NULL DEFAULT '[]',
    created_at TEXT NOT NULL
);

CREATE TABLE delegation_events (
    sequence INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    plan_id TEXT NOT NULL REFERENCES delegation_plans(id) ON DELETE CASCADE,
    task_id TEXT REFERENCES delegation_tasks(id) ON DELETE CASCADE,
    event_type TEXT NOT NULL,
    payload_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL
);

CREATE TABLE delegation_messages (
    id TEXT PRIMARY KEY,
    plan_id TEXT NOT NULL REFERENCES delegation_plans(id) ON DELETE CASCADE,
    task_id TEXT NOT NULL REFERENCES delegation_tasks(id) ON DELETE CASCADE,
    sender_task_id TEXT REFERENCES delegation_tasks(id) ON DELETE SET NULL,
    kind TEXT NOT NULL DEFAULT 'instruction'
        CHECK (kind IN ('instruction', 'follow_up', 'input', 'result', 'status', 'a2a_run_control')),
    content_json TEXT NOT NULL,
    created_at TEXT NOT NULL
);

CREATE TABLE delegation_plans (
    id TEXT PRIMARY KEY,
    root_run_id TEXT NOT NULL,
    conversation_id TEXT,
    process_run_id TEXT,
    objective TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'completed', 'failed', 'cancelled')),
    max_active_tasks INTEGER NOT NULL DEFAULT 13 CHECK (max_active_tasks BETWEEN 1 AND 13),
    max_depth INTEGER NOT NULL DEFAULT 2 CHECK (max_depth BETWEEN 0 AND 2),
    max_direct_children INTEGER NOT NULL DEFAULT 3 CHECK (max_direct_children BETWEEN 1 AND 3),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE delegation_resource_reservations (
    id TEXT PRIMARY KEY,
    plan_id TEXT NOT NULL REFERENCES delegation_plans(id) ON DELETE CASCADE,
    task_id TEXT NOT NULL REFERENCES delegation_tasks(id) ON DELETE CASCADE,
    resource_key TEXT NOT NULL,
    mode TEXT NOT NULL DEFAULT 'write' CHECK (mode IN ('write', 'exclusive')),
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'released')),
    expires_at TEXT,
    created_at TEXT NOT NULL,
    released_at TEXT
);

CREATE TABLE delegation_task_dependencies (
    task_id TEXT NOT NULL REFERENCES delegation_tasks(id) ON DELETE CASCADE,
    depends_on_task_id TEXT NOT NULL REFERENCES delegation_tasks(id) ON DELETE CASCADE,
    PRIMARY KEY (task_id, depends_on_task_id),
    CHECK (task_id <> depends_on_task_id)
);

CREATE TABLE delegation_tasks (
    id TEXT PRIMARY KEY,
    plan_id TEXT NOT NULL REFERENCES delegation_plans(id) ON DELETE CASCADE,
    parent_task_id TEXT REFERENCES delegation_tasks(id) ON DELETE CASCADE,
    depth INTEGER NOT NULL CHECK (depth BETWEEN 1 AND 2),
    objective TEXT NOT NULL,
    assigned_capability_id TEXT NOT NULL,
    delegation_mode TEXT NOT NULL CHECK (delegation_mode IN ('local', 'a2a')),
    context_policy TEXT NOT NULL DEFAULT 'recent' CHECK (context_policy IN ('none', 'recent', 'all')),
    context_turns INTEGER CHECK (context_turns IS NULL OR context_turns BETWEEN 1 AND 20),
    allowed_capability_ids_json TEXT NOT NULL DEFAULT '[]',
    forbidden_capability_ids_json TEXT NOT NULL DEFAULT '[]',
    preloaded_capability_ids_json TEXT NOT NULL DEFAULT '[]',
    input_artifact_ids_json TEXT NOT NULL DEFAULT '[]',
    output_schema_json TEXT,
    completion_criteria_json TEXT NOT NULL DEFAULT '[]',
    approval_level TEXT NOT NULL DEFAULT 'none',
    status TEXT NOT NULL DEFAULT 'ready' CHECK (status IN (
        'ready', 'running', 'waiting_for_input', 'waiting_for_approval', 'waiting_for_resource',
        'waiting_for_event', 'blocked', 'completed', 'failed', 'cancelled', 'timed_out'
    )),
    attempt_count INTEGER NOT NULL DEFAULT 0,
    max_attempts INTEGER NOT NULL DEFAULT 2 CHECK (max_attempts BETWEEN 1 AND 10),
    timeout_seconds INTEGER NOT NULL DEFAULT 1800 CHECK (timeout_seconds > 0),
    max_model_turns INTEGER NOT NULL DEFAULT 20 CHECK (max_model_turns > 0),
    max_tool_calls INTEGER NOT NULL DEFAULT 50 CHECK (max_tool_calls > 0),
    max_tokens INTEGER NOT NULL DEFAULT 50000 CHECK (max_tokens > 0),
    max_cost_micros INTEGER CHECK (max_cost_micros IS NULL OR max_cost_micros >= 0),
    remote_task_id TEXT,
    remote_context_id TEXT,
    result_json TEXT,
    error_message TEXT,
    started_at TEXT,
    finished_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE document_index (
    id TEXT PRIMARY KEY,
    path TEXT NOT NULL UNIQUE,
    title TEXT,
    content_sha256 TEXT,
    indexed_at TEXT NOT NULL
);

CREATE TABLE domain_events (
    sequence INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    correlation_id TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    event_kind TEXT NOT NULL,
    delivery_class TEXT NOT NULL CHECK (delivery_class IN ('ephemeral', 'diagnostic', 'durable_wakeup')),
    payload_json TEXT NOT NULL CHECK (json_valid(payload_json)),
    occurred_at TEXT NOT NULL
);

CREATE TABLE enterprise_sync_generations (
    id TEXT PRIMARY KEY,
    enterprise_id TEXT NOT NULL,
    manifest_id TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN (
        'planning', 'staging', 'ready', 'current', 'retiring', 'retired', 'failed'
    )),
    started_at TEXT NOT NULL,
    committed_at TEXT,
    error TEXT,
    UNIQUE (enterprise_id, manifest_id)
);

CREATE TABLE enterprise_artifacts (
    artifact_id TEXT PRIMARY KEY,
    enterprise_id TEXT NOT NULL,
    generation_id TEXT REFERENCES enterprise_sync_generations(id) ON DELETE RESTRICT,
    kind TEXT NOT NULL,
    revision TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT,
    local_kind TEXT,
    local_id TEXT,
    folder_path TEXT,
    manifest_json TEXT NOT NULL CHECK (json_valid(manifest_json)),
    content_sha256 TEXT,
    status TEXT NOT NULL,
    last_error TEXT,
    installed_at TEXT,
    last_verified_at TEXT,
    updated_at TEXT NOT NULL
);

CREATE TABLE enterprise_artifact_revisions (
    id TEXT PRIMARY KEY,
    enterprise_id TEXT NOT NULL,
    generation_id TEXT NOT NULL REFERENCES enterprise_sync_generations(id) ON DELETE CASCADE,
    artifact_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    revision TEXT NOT NULL,
    immutable_relative_path TEXT,
    descriptor_json TEXT NOT NULL CHECK (json_valid(descriptor_json)),
    content_sha256 TEXT,
    created_at TEXT NOT NULL,
    UNIQUE (enterprise_id, artifact_id, revision)
);

CREATE TABLE enterprise_connections (
    id TEXT PRIMARY KEY,
    enterprise_id TEXT NOT NULL UNIQUE,
    enterprise_name TEXT NOT NULL,
    enterprise_domain TEXT,
    enterprise_user_id TEXT NOT NULL,
    email TEXT NOT NULL,
    role TEXT NOT NULL,
    status TEXT NOT NULL,
    connected_at TEXT,
    disconnected_at TEXT,
    last_sync_at TEXT,
    sync_status TEXT,
    last_error TEXT,
    access_token_expires_at TEXT,
    updated_at TEXT NOT NULL
);

CREATE TABLE enterprise_process_run_report_state (
    process_run_id TEXT PRIMARY KEY REFERENCES process_runs(id) ON DELETE CASCADE,
    enterprise_id TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    last_attempt_at TEXT,
    uploaded_at TEXT,
    updated_at TEXT NOT NULL
);

CREATE TABLE file_access_grants (
    id TEXT PRIMARY KEY,
    path TEXT NOT NULL UNIQUE,
    display_path TEXT NOT NULL,
    recursive INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'folder'
);

CREATE TABLE file_jobs (
    id TEXT PRIMARY KEY,
    operation TEXT NOT NULL CHECK (operation IN ('delete_file', 'delete_tree', 'retire_revision')),
    relative_path TEXT NOT NULL CHECK (
        relative_path <> ''
        AND relative_path NOT LIKE '/%'
        AND relative_path NOT LIKE '\\%'
        AND relative_path NOT LIKE '%..%'
    ),
    state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'claimed', 'completed', 'failed')),
    attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
    available_at INTEGER NOT NULL,
    lease_owner TEXT,
    lease_expires_at INTEGER,
    last_error TEXT,
    created_at INTEGER NOT NULL,
    completed_at INTEGER
);

CREATE TABLE internal_tool_connections (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    service TEXT NOT NULL,
    status TEXT NOT NULL,
    scope_profile TEXT NOT NULL,
    granted_scopes_json TEXT,
    account_id TEXT,
    account_email TEXT,
    account_display_name TEXT,
    account_avatar_url TEXT,
    expires_at TEXT,
    last_refreshed_at TEXT,
    last_error TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    metadata_json TEXT
);

CREATE TABLE mcp_servers (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    description TEXT,
    transport TEXT NOT NULL CHECK (transport IN ('stdio', 'url')),
    stdio_launch_mode TEXT,
    command TEXT,
    url TEXT,
    args_json TEXT NOT NULL CHECK (json_valid(args_json)),
    env_json TEXT NOT NULL CHECK (json_valid(env_json)),
    sandbox_json TEXT CHECK (sandbox_json IS NULL OR json_valid(sandbox_json)),
    enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
    created_at TEXT NOT NULL,
    CHECK (
        (transport = 'stdio' AND stdio_launch_mode IN ('command', 'executable')
            AND command IS NOT NULL AND url IS NULL)
        OR (transport = 'url' AND stdio_launch_mode IS NULL
            AND command IS NULL AND url IS NOT NULL)
    )
);

CREATE TABLE mcp_tools (
    id TEXT PRIMARY KEY,
    server_id TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT,
    input_schema_json TEXT,
    FOREIGN KEY (server_id) REFERENCES mcp_servers(id) ON DELETE CASCADE
);

CREATE TABLE message_attachments (
    id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL REFERENCES conversations (id) ON DELETE CASCADE,
    message_id TEXT NOT NULL REFERENCES execution_messages (id) ON DELETE CASCADE,
    source_kind TEXT NOT NULL,
    source_id TEXT,
    source_index INTEGER,
    display_name TEXT NOT NULL DEFAULT '',
    media_kind TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    sha256 TEXT NOT NULL DEFAULT '',
    relative_path TEXT NOT NULL,
    reference_url TEXT NOT NULL UNIQUE,
    model_supported INTEGER NOT NULL DEFAULT 0,
    metadata_json TEXT,
    created_at TEXT NOT NULL
);

CREATE TABLE model_endpoints (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    provider TEXT NOT NULL,
    protocol TEXT NOT NULL DEFAULT 'openai_responses',
    base_url TEXT,
    model TEXT,
    api_version TEXT,
    auth_kind TEXT NOT NULL DEFAULT 'api_key',
    config_json TEXT NOT NULL DEFAULT '{}',
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    managed_by TEXT,
    managed_resource_id TEXT,
    locked INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE execution_artifacts (
    id TEXT PRIMARY KEY,
    conversation_id TEXT REFERENCES conversations(id) ON DELETE CASCADE,
    run_id TEXT REFERENCES execution_runs(id) ON DELETE SET NULL,
    step_id TEXT REFERENCES execution_steps(id) ON DELETE SET NULL,
    agent_step_id TEXT,
    label TEXT NOT NULL DEFAULT '',
    artifact_type TEXT NOT NULL,
    path TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'created',
    metadata_json TEXT CHECK (metadata_json IS NULL OR json_valid(metadata_json)),
    created_at TEXT NOT NULL
);

CREATE TABLE execution_messages (
    id TEXT PRIMARY KEY,
    conversation_id TEXT REFERENCES conversations(id) ON DELETE CASCADE,
    run_id TEXT REFERENCES execution_runs(id) ON DELETE SET NULL,
    role TEXT NOT NULL,
    agent_name TEXT,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL,
    parent_message_id TEXT REFERENCES execution_messages(id) ON DELETE SET NULL,
    CHECK (conversation_id IS NOT NULL OR run_id IS NOT NULL)
);

CREATE TABLE execution_pending_approvals (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL UNIQUE REFERENCES execution_runs(id) ON DELETE CASCADE,
    step_id TEXT REFERENCES execution_steps(id) ON DELETE SET NULL,
    agent_step_id TEXT,
    batch_id TEXT NOT NULL,
    call_id TEXT NOT NULL,
    capability_kind TEXT NOT NULL,
    capability_id TEXT NOT NULL,
    capability_name TEXT NOT NULL,
    effect TEXT NOT NULL,
    summary TEXT NOT NULL DEFAULT '',
    warnings_json TEXT CHECK (warnings_json IS NULL OR json_valid(warnings_json)),
    approval_payload_json TEXT NOT NULL CHECK (json_valid(approval_payload_json)),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE execution_runs (
    id TEXT PRIMARY KEY,
    conversation_id TEXT REFERENCES conversations(id) ON DELETE CASCADE,
    process_node_run_id TEXT REFERENCES process_node_runs(id) ON DELETE CASCADE,
    root_message_id TEXT,
    top_agent TEXT NOT NULL DEFAULT 'orchestrator',
    status TEXT NOT NULL CHECK (status IN ('running', 'waiting', 'completed', 'failed', 'cancelled')),
    started_at TEXT NOT NULL,
    finished_at TEXT,
    summary TEXT NOT NULL DEFAULT '',
    state_json TEXT CHECK (state_json IS NULL OR json_valid(state_json)),
    run_config_json TEXT CHECK (run_config_json IS NULL OR json_valid(run_config_json)),
    CHECK ((conversation_id IS NOT NULL) <> (process_node_run_id IS NOT NULL))
);

CREATE TABLE execution_steps (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES execution_runs(id) ON DELETE CASCADE,
    parent_step_id TEXT REFERENCES execution_steps(id) ON DELETE SET NULL,
    agent_name TEXT NOT NULL,
    step_type TEXT NOT NULL,
    status TEXT NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    detail TEXT NOT NULL DEFAULT '',
    server_name TEXT,
    tool_name TEXT,
    input_json TEXT CHECK (input_json IS NULL OR json_valid(input_json)),
    output_json TEXT CHECK (output_json IS NULL OR json_valid(output_json)),
    started_at TEXT NOT NULL,
    finished_at TEXT
);

CREATE TABLE pending_chat_steers (
    id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'queued',
    injected_run_id TEXT REFERENCES execution_runs(id) ON DELETE SET NULL,
    injected_message_id TEXT REFERENCES execution_messages(id) ON DELETE SET NULL,
    injected_at TEXT
);

CREATE TABLE process_groups (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE process_model_usage_events (
    id TEXT PRIMARY KEY,
    process_run_id TEXT NOT NULL REFERENCES process_runs(id) ON DELETE CASCADE,
    process_node_run_id TEXT REFERENCES process_node_runs(id) ON DELETE CASCADE,
    execution_run_id TEXT NOT NULL REFERENCES execution_runs(id) ON DELETE CASCADE,
    model_turn INTEGER NOT NULL DEFAULT 0,
    node_id TEXT,
    node_label TEXT,
    node_type TEXT,
    model_endpoint_id TEXT,
    managed_model_resource_id TEXT,
    provider TEXT NOT NULL DEFAULT '',
    model TEXT NOT NULL DEFAULT '',
    duration_ms INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    reasoning_tokens INTEGER NOT NULL DEFAULT 0,
    cache_write_tokens INTEGER NOT NULL DEFAULT 0,
    cache_read_tokens INTEGER NOT NULL DEFAULT 0,
    non_cache_input_tokens INTEGER NOT NULL DEFAULT 0,
    occurred_at TEXT NOT NULL
);

CREATE TABLE process_node_runs (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES process_runs(id) ON DELETE CASCADE,
    node_id TEXT NOT NULL,
    node_label TEXT NOT NULL,
    attempt INTEGER NOT NULL,
    status TEXT NOT NULL,
    raw_response TEXT,
    input_json TEXT,
    output_json TEXT,
    branch_edge_id TEXT,
    note TEXT,
    invalidated_at TEXT,
    invalidation_reason TEXT,
    started_at TEXT NOT NULL,
    finished_at TEXT
);

CREATE TABLE process_runs (
    id TEXT PRIMARY KEY,
    workspace_thread_id TEXT REFERENCES conversations(id) ON DELETE SET NULL,
    process_id TEXT NOT NULL,
    process_version TEXT NOT NULL,
    latest_known_version TEXT,
    status TEXT NOT NULL,
    summary TEXT NOT NULL DEFAULT '',
    next_node_id TEXT,
    waiting_gate_json TEXT CHECK (waiting_gate_json IS NULL OR json_valid(waiting_gate_json)),
    checkpoint_json TEXT CHECK (checkpoint_json IS NULL OR json_valid(checkpoint_json)),
    started_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    finished_at TEXT,
    trigger_event_id TEXT REFERENCES trigger_events(id) ON DELETE SET NULL,
    FOREIGN KEY (process_id, process_version) REFERENCES process_versions(process_id, version)
);

CREATE TABLE process_trigger_bindings (
    id TEXT PRIMARY KEY,
    trigger_id TEXT NOT NULL REFERENCES triggers(id) ON DELETE CASCADE,
    process_id TEXT NOT NULL REFERENCES processes(id) ON DELETE CASCADE,
    process_version TEXT,
    concurrency_policy TEXT NOT NULL DEFAULT 'queue' CHECK (concurrency_policy IN ('queue', 'skip', 'concurrent')),
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    start_input_values_json TEXT CHECK (start_input_values_json IS NULL OR json_valid(start_input_values_json))
);

CREATE TABLE process_versions (
    process_id TEXT NOT NULL REFERENCES processes(id) ON DELETE CASCADE,
    version TEXT NOT NULL,
    title TEXT NOT NULL,
    preview TEXT NOT NULL DEFAULT '',
    snapshot_json TEXT NOT NULL CHECK (json_valid(snapshot_json)),
    published_at TEXT NOT NULL,
    PRIMARY KEY (process_id, version)
);

CREATE TABLE processes (
    id TEXT PRIMARY KEY,
    group_id TEXT REFERENCES process_groups(id) ON DELETE SET NULL,
    title TEXT NOT NULL,
    preview TEXT NOT NULL DEFAULT '',
    draft_json TEXT NOT NULL CHECK (json_valid(draft_json)),
    draft_revision INTEGER NOT NULL DEFAULT 0 CHECK (draft_revision >= 0),
    current_published_version TEXT,
    archived INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    managed_by TEXT,
    managed_resource_id TEXT,
    locked INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE process_edit_batches (
    process_id TEXT NOT NULL REFERENCES processes(id) ON DELETE CASCADE,
    idempotency_key TEXT NOT NULL,
    base_revision INTEGER NOT NULL CHECK (base_revision >= 0),
    result_revision INTEGER NOT NULL CHECK (result_revision > base_revision),
    commands_json TEXT NOT NULL CHECK (json_valid(commands_json)),
    result_json TEXT NOT NULL CHECK (json_valid(result_json)),
    created_at TEXT NOT NULL,
    PRIMARY KEY (process_id, idempotency_key),
    UNIQUE (process_id, result_revision)
);

CREATE TABLE settings_sections (
    section TEXT PRIMARY KEY CHECK (section IN ('models', 'file_access', 'tool_policy', 'document_tools')),
    revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
    updated_at TEXT NOT NULL
);

CREATE TABLE secret_refs (
    id TEXT PRIMARY KEY,
    owner_type TEXT NOT NULL,
    owner_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    provider TEXT,
    label TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_used_at TEXT
);

CREATE TABLE skill_settings (
    skill_id TEXT PRIMARY KEY NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    updated_at TEXT NOT NULL
);

CREATE TABLE trigger_events (
    id TEXT PRIMARY KEY,
    trigger_id TEXT REFERENCES triggers(id) ON DELETE SET NULL,
    binding_id TEXT REFERENCES process_trigger_bindings(id) ON DELETE SET NULL,
    process_id TEXT REFERENCES processes(id) ON DELETE SET NULL,
    process_version TEXT,
    process_run_id TEXT REFERENCES process_runs(id) ON DELETE SET NULL,
    status TEXT NOT NULL CHECK (status IN (
        'received', 'queued', 'claimed', 'dispatched', 'succeeded', 'failed', 'cancelled', 'skipped'
    )),
    source_kind TEXT NOT NULL,
    source_event_name TEXT,
    payload_json TEXT CHECK (payload_json IS NULL OR json_valid(payload_json)),
    error TEXT,
    origin_trigger_event_id TEXT,
    origin_process_run_id TEXT,
    claim_owner TEXT,
    claim_expires_at INTEGER,
    attempt INTEGER NOT NULL DEFAULT 0 CHECK (attempt >= 0),
    available_at INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    dispatched_at TEXT,
    finished_at TEXT
);

CREATE TABLE trigger_poll_state (
    trigger_id TEXT PRIMARY KEY REFERENCES triggers(id) ON DELETE CASCADE,
    cursor_json TEXT,
    response_hash TEXT,
    checked_at TEXT
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_trigger_events_remote_delivery_binding
    ON trigger_events (origin_trigger_event_id, binding_id)
    WHERE source_kind = 'remote' AND origin_trigger_event_id IS NOT NULL AND binding_id IS NOT NULL;

CREATE TABLE process_dispatch_slots (
    process_id TEXT PRIMARY KEY REFERENCES processes(id) ON DELETE CASCADE,
    trigger_event_id TEXT NOT NULL UNIQUE REFERENCES trigger_events(id) ON DELETE CASCADE,
    claimed_at INTEGER NOT NULL,
    lease_expires_at INTEGER NOT NULL
);

CREATE TABLE triggers (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    kind TEXT NOT NULL,
    config_json TEXT NOT NULL CHECK (json_valid(config_json)),
    enabled INTEGER NOT NULL DEFAULT 1,
    last_fired_at TEXT,
    next_fire_at TEXT,
    last_status TEXT,
    last_error TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX idx_a2a_agents_enabled ON a2a_agents (enabled, created_at DESC);
CREATE INDEX idx_compaction_artifacts_conversation ON compaction_artifacts (conversation_id);
CREATE INDEX idx_delegation_artifacts_task ON delegation_artifacts(task_id, created_at);
CREATE INDEX idx_delegation_decisions_plan ON delegation_decisions(plan_id, created_at);
CREATE INDEX idx_delegation_events_plan_sequence ON delegation_events(plan_id, sequence);
CREATE INDEX idx_delegation_messages_task ON delegation_messages(task_id, created_at);
CREATE INDEX idx_delegation_plans_root_run ON delegation_plans(root_run_id, created_at);
CREATE UNIQUE INDEX idx_delegation_reservation_active_resource
    ON delegation_resource_reservations(resource_key) WHERE status = 'active';
CREATE INDEX idx_delegation_tasks_parent ON delegation_tasks(parent_task_id, created_at);
CREATE INDEX idx_delegation_tasks_plan_status ON delegation_tasks(plan_id, status, created_at);
CREATE INDEX idx_enterprise_artifacts_enterprise ON enterprise_artifacts (enterprise_id, kind, status);
CREATE UNIQUE INDEX idx_enterprise_artifacts_local ON enterprise_artifacts (local_kind, local_id)
    WHERE local_kind IS NOT NULL AND local_id IS NOT NULL;
CREATE INDEX idx_enterprise_process_run_report_state_status
    ON enterprise_process_run_report_state (enterprise_id, status, updated_at);
CREATE INDEX idx_file_access_grants_kind_path ON file_access_grants (kind, path);
CREATE INDEX idx_file_access_grants_path ON file_access_grants (path);
CREATE UNIQUE INDEX idx_internal_tool_connections_provider_service
    ON internal_tool_connections (provider, service);
CREATE INDEX idx_message_attachments_conversation_message
    ON message_attachments (conversation_id, message_id);
CREATE INDEX idx_message_attachments_reference_url ON message_attachments (reference_url);
CREATE UNIQUE INDEX idx_model_endpoints_managed_resource ON model_endpoints (managed_by, managed_resource_id)
    WHERE managed_by IS NOT NULL AND managed_resource_id IS NOT NULL;
CREATE INDEX idx_model_endpoints_provider_enabled ON model_endpoints (provider, enabled);
CREATE INDEX idx_execution_artifacts_conversation_created
    ON execution_artifacts (conversation_id, created_at);
CREATE INDEX idx_execution_artifacts_run_created ON execution_artifacts (run_id, created_at);
CREATE INDEX idx_execution_messages_conversation_created
    ON execution_messages (conversation_id, created_at DESC, id DESC);
CREATE INDEX idx_execution_messages_run_created ON execution_messages (run_id, created_at);
CREATE INDEX idx_execution_runs_conversation_started ON execution_runs (conversation_id, started_at);
CREATE INDEX idx_execution_runs_process_node_started ON execution_runs (process_node_run_id, started_at);
CREATE INDEX idx_execution_steps_run_started ON execution_steps (run_id, started_at DESC, id DESC);
CREATE INDEX idx_pending_chat_steers_conversation
    ON pending_chat_steers (conversation_id, status, created_at ASC);
CREATE INDEX idx_process_model_usage_events_node
    ON process_model_usage_events (process_node_run_id, occurred_at);
CREATE INDEX idx_process_model_usage_events_run ON process_model_usage_events (process_run_id, occurred_at);
CREATE INDEX idx_process_node_runs_run ON process_node_runs (run_id, started_at ASC);
CREATE INDEX idx_process_runs_process ON process_runs (process_id, started_at DESC);
CREATE INDEX idx_process_runs_thread ON process_runs (workspace_thread_id, updated_at DESC);
CREATE UNIQUE INDEX idx_process_runs_trigger_event ON process_runs (trigger_event_id)
    WHERE trigger_event_id IS NOT NULL;
CREATE INDEX idx_process_trigger_bindings_process ON process_trigger_bindings (process_id, trigger_id);
CREATE INDEX idx_process_trigger_bindings_trigger ON process_trigger_bindings (trigger_id, process_id);
CREATE INDEX idx_process_versions_published ON process_versions (process_id, published_at DESC);
CREATE INDEX idx_processes_group ON processes (group_id, updated_at DESC);
CREATE UNIQUE INDEX idx_processes_managed_resource ON processes (managed_by, managed_resource_id)
    WHERE managed_by IS NOT NULL AND managed_resource_id IS NOT NULL;
CREATE INDEX idx_processes_updated_at ON processes (archived, updated_at DESC);
CREATE UNIQUE INDEX idx_secret_refs_lookup
    ON secret_refs (owner_type, owner_id, kind, COALESCE(provider, ''), label);
CREATE INDEX idx_secret_refs_owner
    ON secret_refs (owner_type, owner_id);
CREATE INDEX idx_trigger_events_process ON trigger_events (process_id, created_at DESC);
CREATE INDEX idx_trigger_events_trigger ON trigger_events (trigger_id, created_at DESC);
CREATE INDEX idx_trigger_events_claimable ON trigger_events (status, available_at, created_at, id);
CREATE INDEX idx_file_jobs_claimable ON file_jobs (state, available_at, created_at, id);
CREATE INDEX idx_domain_events_entity_sequence ON domain_events (entity_id, sequence);
CREATE UNIQUE INDEX idx_enterprise_generation_current ON enterprise_sync_generations (enterprise_id)
    WHERE status = 'current';
CREATE UNIQUE INDEX idx_enterprise_generation_active ON enterprise_sync_generations (enterprise_id)
    WHERE status IN ('planning', 'staging', 'ready');
CREATE INDEX idx_enterprise_artifact_revisions_generation
    ON enterprise_artifact_revisions (generation_id, artifact_id);
CREATE INDEX idx_triggers_due ON triggers (kind, enabled, next_fire_at);
)sql";

}  // namespace morvane::db::schema
