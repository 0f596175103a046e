import { invoke, listen, type Unlisten } from "../bridge";

// One operation per back-end command. Each sends exactly its argument keys,
// in a fixed order, and hands back the command's JSON value unchanged; a
// rejection carries the back end's error value unchanged. Nothing is retried.

type Result = Promise<any>;
const call = (cmd: string, args: Record<string, unknown> = {}): Result => invoke(cmd, args);

// Start, conversations and chat runs
export const startApplicationServices = () => call("start_application_services");
export const listConversations = () => call("list_conversations");
export const getConversationState = (id: string) => call("get_conversation_state", { id });
export const getConversationSnapshot = (id: string, lastMessages: number = 100) =>
  call("get_conversation_snapshot", { id, lastMessages });
export const getMessages = (id: string, before: unknown = null, limit: number = 100) =>
  call("get_messages", { id, before, limit });
export const getStepOutput = (stepId: string, offset: number = 0) => call("get_step_output", { stepId, offset });
export const getRunTrace = (runId: string, before: unknown = null, limit: number = 100) =>
  call("get_run_trace", { runId, before, limit });
export const createConversation = (title: string | null = null) => call("create_conversation", { title });
export const deleteConversation = (id: string) => call("delete_conversation", { id });
export const openMessageAttachment = (attachmentId: string) => call("open_message_attachment", { attachmentId });
export const sendMessage = (
  conversationId: string,
  content: string,
  attachments: unknown[] = [],
  runConfig: unknown = null,
) => call("send_message", { conversationId, content, attachments, runConfig });
export const approvePendingWrite = (conversationId: string) => call("approve_pending_write", { conversationId });
export const approvePendingFileAccess = (conversationId: string, permanent: boolean) =>
  call("approve_pending_file_access", { conversationId, permanent });
export const rejectPendingWrite = (conversationId: string) => call("reject_pending_write", { conversationId });
export const requestPendingWriteChange = (conversationId: string, feedback: string) =>
  call("request_pending_write_change", { conversationId, feedback });
export const stopActiveRun = (conversationId: string) => call("stop_active_run", { conversationId });

// Workspace files of a conversation
export interface FilePreviewOptions {
  pageNumber?: number;
  maxDimension?: number;
  sheet?: string;
  range?: string;
}
export const listWorkspaceFiles = (conversationId: string) => call("list_workspace_files", { conversationId });
export const getWorkspaceFilePreview = (
  conversationId: string,
  relativePath: string,
  options: FilePreviewOptions = {},
) => call("get_workspace_file_preview", { conversationId, relativePath, options });
export const openWorkspaceFile = (conversationId: string, relativePath: string) =>
  call("open_workspace_file", { conversationId, relativePath });
export const readWorkspaceMarkdown = (conversationId: string, relativePath: string) =>
  call("read_workspace_markdown", { conversationId, relativePath });
export const saveWorkspaceMarkdown = (
  conversationId: string,
  relativePath: string,
  content: string,
  expectedVersion: unknown,
) => call("save_workspace_markdown", { conversationId, relativePath, content, expectedVersion });

// Delegation
export const getDelegationPlanForRun = (lookup: unknown) => call("get_delegation_plan_for_run", { lookup });
export const listDelegationEvents = (planId: string, afterSequence: number) =>
  call("list_delegation_events", { planId, afterSequence });
export const sendDelegationMessage = (input: unknown) => call("send_delegation_message", { input });
export const resolveDelegationA2aRunControl = (taskId: string, action: string) =>
  call("resolve_delegation_a2a_run_control", { taskId, action });
export const cancelDelegationTasks = (taskIds: string[]) => call("cancel_delegation_tasks", { taskIds });
export const retryDelegationTask = (taskId: string) => call("retry_delegation_task", { taskId });
export const readDelegationArtifact = (artifactId: string) => call("read_delegation_artifact", { artifactId });

// MCP servers and A2A agents
export const listMcpServers = () => call("list_mcp_servers");
export const saveMcpServer = (config: unknown) => call("save_mcp_server", { config });
export const deleteMcpServer = (id: string) => call("delete_mcp_server", { id });
export const listMcpRuntimeStatuses = () => call("list_mcp_runtime_statuses");
export const startMcpServer = (id: string) => call("start_mcp_server", { id });
export const stopMcpServer = (id: string) => call("stop_mcp_server", { id });
export const listMcpTools = (id: string) => call("list_mcp_tools", { id });
export const listA2aAgents = () => call("list_a2a_agents");
export const saveA2aAgent = (config: unknown) => call("save_a2a_agent", { config });
export const deleteA2aAgent = (id: string) => call("delete_a2a_agent", { id });
export const listA2aRuntimeStatuses = () => call("list_a2a_runtime_statuses");
export const startA2aAgent = (id: string) => call("start_a2a_agent", { id });
export const stopA2aAgent = (id: string) => call("stop_a2a_agent", { id });
export const listA2aAgentCards = () => call("list_a2a_agent_cards");

// Local dialogs and uploads
export const pickLocalExecutable = () => call("pick_local_executable");
export const pickLocalFolder = () => call("pick_local_folder");
export const pickLocalFile = () => call("pick_local_file");
export const pickLocalFiles = () => call("pick_local_files");
export const readClipboardFiles = () => call("read_clipboard_files");
export const writeVarrelUploadTemp = (fileName: string, mimeType: string, dataBase64: string) =>
  call("write_varrel_upload_temp", { fileName, mimeType, dataBase64 });

// Settings and tool connections
export const getSettings = () => call("get_settings");
export const saveModelSettings = (input: unknown) => call("save_model_settings", { input });
export const saveFileAccess = (input: unknown) => call("save_file_access", { input });
export const saveToolPolicy = (input: unknown) => call("save_tool_policy", { input });
export const saveDocumentTools = (input: unknown) => call("save_document_tools", { input });
export const listInternalToolConnections = () => call("list_internal_tool_connections");
export const beginInternalToolConnection = (input: unknown) => call("begin_internal_tool_connection", { input });
export const pollInternalToolConnection = (authSessionId: string) =>
  call("poll_internal_tool_connection", { authSessionId });
export const cancelInternalToolConnection = (authSessionId: string) =>
  call("cancel_internal_tool_connection", { authSessionId });
export const disconnectInternalToolConnection = (id: string) => call("disconnect_internal_tool_connection", { id });
export const getOfficeToolState = () => call("get_office_tool_state");
export const recheckOfficeToolState = (application?: string | null) =>
  call("recheck_office_tool_state", { input: application ? { application } : null });
export const getWebConnectionState = () => call("get_web_connection_state");
export const saveWebConnection = (input: unknown) => call("save_web_connection", { input });
export const disconnectWebConnection = () => call("disconnect_web_connection");
export const getBrowserConnectionState = () => call("get_browser_connection_state");
export const saveBrowserConnection = (input: unknown) => call("save_browser_connection", { input });
export const getWorkspaceDataStats = () => call("get_workspace_data_stats");
export const purgeWorkspaceData = (scope: string) => call("purge_workspace_data", { scope });

// Enterprise
export const getEnterpriseConnection = () => call("get_enterprise_connection");
export const saveEnterpriseAccount = (input: unknown) => call("save_enterprise_account", { input });
export const connectEnterprise = (input: unknown) => call("connect_enterprise", { input });
export const syncEnterpriseArtifacts = () => call("sync_enterprise_artifacts");
export const getEnterprisePortalLink = () => call("get_enterprise_portal_link");
export const disconnectEnterprise = () => call("disconnect_enterprise");
export const prepareQualityRun = (input: unknown) => call("prepare_quality_run", { input });
export const submitQualityStep = (runId: string, stepId: string, input: unknown) =>
  call("submit_quality_step", { runId, stepId, input });
export const completeQualityRun = (runId: string) => call("complete_quality_run", { runId });
export const interruptQualityRun = (runId: string) => call("interrupt_quality_run", { runId });

// Processes and process runs
export const listProcesses = () => call("list_processes");
export const listProcessPickerItems = () => call("list_process_picker_items");
export const getProcessDraft = (id: string) => call("get_process_draft", { id });
export const createProcessDraft = (input: unknown) => call("create_process_draft", { input });
export const saveEnterpriseProcessDraft = (input: unknown) => call("save_enterprise_process_draft", { input });
export const saveProcessVersion = (id: string) => call("save_process_version", { id });
export const applyProcessEdits = (request: unknown) => call("apply_process_edits", { request });
export const publishProcessToEnterprise = (id: string) => call("publish_process_to_enterprise", { id });
export const archiveProcess = (id: string) => call("archive_process", { id });
export const listProcessVersions = (processId: string) => call("list_process_versions", { processId });
export const getProcessVersion = (processId: string, version: string) =>
  call("get_process_version", { processId, version });
export const startProcessRunFromThread = (input: unknown) => call("start_process_run_from_thread", { input });
export const startDetachedProcessRun = (input: unknown) => call("start_detached_process_run", { input });
export const runQualityNodeStep = (input: unknown) => call("run_quality_node_step", { input });
export const getProcessRunState = (runId: string) => call("get_process_run_state", { runId });
export const listProcessRuns = () => call("list_process_runs");
export const resolveManualGate = (input: unknown) => call("resolve_manual_gate", { input });
export const continueProcessRun = (runId: string) => call("continue_process_run", { runId });
export const approveProcessPendingWrite = (runId: string) => call("approve_process_pending_write", { runId });
export const rejectProcessPendingWrite = (runId: string) => call("reject_process_pending_write", { runId });
export const restartProcessRunFromLatest = (runId: string) => call("restart_process_run_from_latest", { runId });
export const cancelProcessRun = (runId: string) => call("cancel_process_run", { runId });

// Triggers
export const listTriggers = () => call("list_triggers");
export const saveTrigger = (input: unknown) => call("save_trigger", { input });
export const deleteTrigger = (id: string) => call("delete_trigger", { id });
export const setTriggerEnabled = (input: unknown) => call("set_trigger_enabled", { input });
export const bindTriggerToProcess = (input: unknown) => call("bind_trigger_to_process", { input });
// Always every trigger's events.
export const listTriggerEvents = () => call("list_trigger_events", { triggerId: null });
export const testTrigger = (input: unknown) => call("test_trigger", { input });
export const handleRemoteTrigger = (input: unknown) => call("handle_remote_trigger", { input });

// Skills and workspace Markdown
export const listSkills = () => call("list_skills");
export const getSkill = (id: string) => call("get_skill", { id });
export const saveSkill = (input: unknown) => call("save_skill", { input });
export const setSkillEnabled = (input: unknown) => call("set_skill_enabled", { input });
export const deleteSkill = (id: string) => call("delete_skill", { id });
export const forkSkill = (id: string) => call("fork_skill", { id });
export const publishSkillToEnterprise = (id: string) => call("publish_skill_to_enterprise", { id });
export const listSkillResources = (skillId: string) => call("list_skill_resources", { skillId });
export const readSkillResource = (skillId: string, path: string) => call("read_skill_resource", { skillId, path });
export const writeSkillResource = (input: unknown) => call("write_skill_resource", { input });
export const writeSkillResourceBinary = (input: unknown) => call("write_skill_resource_binary", { input });
export const deleteSkillResource = (input: unknown) => call("delete_skill_resource", { input });

// Companion room
export const loadVarrelRoom = () => call("load_varrel_room");
export const saveVarrelRoom = (room: unknown) => call("save_varrel_room", { room });
export const deleteVarrelRoom = () => call("delete_varrel_room");

// Desktop updates
export const getDesktopUpdate = () => call("get_desktop_update");
export const checkDesktopUpdate = (download: boolean = false, automatic: boolean = false) =>
  call("check_desktop_update", { download, automatic });
export const cancelDesktopUpdate = () => call("cancel_desktop_update");
export const applyDesktopUpdate = () => call("apply_desktop_update");

// Events
type Handler = (payload: any) => void;
export const onAgentProgress = (handler: Handler): Promise<Unlisten> => listen("agent-progress", handler);
export const onAgentStream = (handler: Handler): Promise<Unlisten> => listen("agent-stream", handler);
export const onProcessRunProgress = (handler: Handler): Promise<Unlisten> => listen("process-run-progress", handler);
export const onDelegationChanged = (handler: Handler): Promise<Unlisten> => listen("delegation-changed", handler);
export const onEnterpriseArtifactsSynced = (handler: Handler): Promise<Unlisten> =>
  listen("enterprise-artifacts-synced", handler);
export const onDesktopUpdate = (handler: Handler): Promise<Unlisten> => listen("desktop-update", handler);
// Files dragged over the window, as the desktop shell reports them:
// enter {paths, position}, over {position}, drop {paths, position}, leave.
export const onDragEnter = (handler: Handler): Promise<Unlisten> => listen("drag-enter", handler);
export const onDragOver = (handler: Handler): Promise<Unlisten> => listen("drag-over", handler);
export const onDragDrop = (handler: Handler): Promise<Unlisten> => listen("drag-drop", handler);
export const onDragLeave = (handler: Handler): Promise<Unlisten> => listen("drag-leave", handler);
