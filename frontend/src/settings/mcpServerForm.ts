// The form of one MCP server in the settings page: its fields, the checks
// the page makes before sending, and the record `save_mcp_server` receives.

type Json = any;

export type McpServerType = "command" | "executable" | "url";

export const MCP_TYPES: { value: McpServerType; label: string }[] = [
  { value: "command", label: "Command" },
  { value: "executable", label: "Local executable" },
  { value: "url", label: "Remote URL" },
];

export const MCP_EMPTY_LIST = "No tool servers yet. Click 'Add server' to register one.";
export const MCP_SECRET_CONFIGURED = "Secret configured. Enter a new value to replace it.";
export const MCP_SERVER_UPDATED = "MCP server updated.";
export const MCP_SERVER_REGISTERED = "MCP server registered.";
export const MCP_SERVER_REMOVED = "MCP server removed.";
export const MCP_HEADER_INCOMPLETE = "MCP custom headers require both a name and value.";
export const MCP_COMMAND_REQUIRED = "A command-based MCP server requires a command name.";
export const MCP_EXECUTABLE_REQUIRED = "A local MCP server requires an executable path.";
export const MCP_COMMAND_FROM_PATH = "Enter a command name from PATH, or choose Local executable for a file path.";
export const MCP_GRANT_PATH_REQUIRED = "MCP sandbox file grants require a path.";
export const MCP_GRANT_KIND = "MCP sandbox file grants must be file or folder grants.";
export const MCP_GRANT_MODE = "MCP sandbox file grants must use read or read/write mode.";
export const mcpVariableNameText = (name: string) =>
  `MCP variable '${name}' must start with a letter or underscore and only contain letters, numbers, and underscores.`;
export const mcpVariableDuplicatedText = (name: string) => `MCP variable '${name}' is duplicated.`;
export const mcpHeaderDuplicatedText = (name: string) => `MCP custom header '${name}' is duplicated.`;

export interface McpVariableRow {
  name: string;
  value: string;
  secret: boolean;
  /** A secret value is stored for this variable. */
  configured: boolean;
  /** The user asked to remove the stored secret. */
  cleared: boolean;
}

export interface McpHeaderRow {
  name: string;
  valueTemplate: string;
}

export interface McpGrantRow {
  path: string;
  kind: string;
  mode: string;
}

export interface McpSandboxForm {
  enabled: boolean;
  allowWorkspaceRead: boolean;
  filesystem: McpGrantRow[];
  network: { allowInternet: boolean; allowPrivateNetwork: boolean };
  process: {
    allowChildren: boolean;
    maxProcesses: number;
    maxMemoryMb: number;
    maxRuntimeSec: number | null;
    maxStdoutBytes: number;
    maxStderrBytes: number;
  };
  hardening: { disableExtensionPoints: boolean; strictHandles: boolean; dynamicCode: string; win32k: string };
}

export interface McpServerForm {
  id: string | null;
  name: string;
  description: string;
  transport: "stdio" | "url";
  stdioLaunchMode: "command" | "executable";
  command: string;
  url: string;
  argsText: string;
  variables: McpVariableRow[];
  headers: McpHeaderRow[];
  sandbox: McpSandboxForm;
  enabled: boolean;
}

export function defaultSandbox(): McpSandboxForm {
  return {
    enabled: true,
    allowWorkspaceRead: false,
    filesystem: [],
    network: { allowInternet: false, allowPrivateNetwork: false },
    process: {
      allowChildren: false,
      maxProcesses: 1,
      maxMemoryMb: 512,
      maxRuntimeSec: null,
      maxStdoutBytes: 10485760,
      maxStderrBytes: 10485760,
    },
    hardening: { disableExtensionPoints: true, strictHandles: true, dynamicCode: "default", win32k: "default" },
  };
}

export function newMcpForm(): McpServerForm {
  return {
    id: null,
    name: "",
    description: "",
    transport: "stdio",
    stdioLaunchMode: "command",
    command: "",
    url: "",
    argsText: "",
    variables: [],
    headers: [],
    sandbox: defaultSandbox(),
    enabled: true,
  };
}

export function formType(form: McpServerForm): McpServerType {
  return form.transport === "url" ? "url" : form.stdioLaunchMode;
}

export function setFormType(form: McpServerForm, type: McpServerType): void {
  if (type === "url") {
    form.transport = "url";
    return;
  }
  form.transport = "stdio";
  form.stdioLaunchMode = type;
}

const text = (value: unknown) => (typeof value === "string" ? value : "");

/** The form of a stored server; secret values are never loaded. */
export function formFromRecord(record: Json): McpServerForm {
  const defaults = defaultSandbox();
  const stored = record?.sandbox ?? {};
  const sandbox: McpSandboxForm = {
    enabled: stored.enabled ?? defaults.enabled,
    allowWorkspaceRead: stored.allowWorkspaceRead ?? defaults.allowWorkspaceRead,
    filesystem: Array.isArray(stored.filesystem)
      ? stored.filesystem.map((g: Json) => ({ path: text(g?.path), kind: text(g?.kind), mode: text(g?.mode) }))
      : [],
    network: { ...defaults.network, ...(stored.network ?? {}) },
    process: { ...defaults.process, ...(stored.process ?? {}), allowChildren: false, maxProcesses: 1 },
    hardening: { ...defaults.hardening, ...(stored.hardening ?? {}) },
  };
  return {
    id: record?.id ?? null,
    name: text(record?.name),
    description: text(record?.description),
    transport: record?.transport === "url" ? "url" : "stdio",
    stdioLaunchMode: record?.stdioLaunchMode === "executable" ? "executable" : "command",
    command: text(record?.command),
    url: text(record?.url),
    argsText: Array.isArray(record?.args) ? record.args.join("\n") : "",
    variables: (Array.isArray(record?.variables) ? record.variables : []).map((v: Json) => ({
      name: text(v?.name),
      value: v?.secret ? "" : text(v?.value),
      secret: !!v?.secret,
      configured: !!v?.secret && !!v?.configured,
      cleared: false,
    })),
    headers: (Array.isArray(record?.headers) ? record.headers : []).map((h: Json) => ({
      name: text(h?.name),
      valueTemplate: text(h?.valueTemplate),
    })),
    sandbox,
    enabled: record?.enabled ?? true,
  };
}

// One line of startup arguments split at blanks; a quoted part is one
// argument without its quotes.
function splitArgumentLine(line: string): string[] {
  const args: string[] = [];
  const pattern = /"([^"]*)"|'([^']*)'|(\S+)/g;
  for (const match of line.matchAll(pattern)) args.push(match[1] ?? match[2] ?? match[3]);
  return args;
}

/** The arguments the form's text stands for. */
export function mcpArgs(form: McpServerForm): string[] {
  const lines = form.argsText
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== "");
  if (form.stdioLaunchMode === "executable" && lines.length === 1) return splitArgumentLine(lines[0]);
  return lines;
}

const VARIABLE_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;

/** The first rule the form breaks, or null. */
export function validateMcpForm(form: McpServerForm): string | null {
  const seen = new Set<string>();
  for (const variable of form.variables) {
    const name = variable.name.trim();
    if (name === "") continue;
    if (!VARIABLE_NAME.test(name)) return mcpVariableNameText(name);
    if (seen.has(name)) return mcpVariableDuplicatedText(name);
    seen.add(name);
  }
  if (form.transport === "url") {
    const names = new Set<string>();
    for (const header of form.headers) {
      const name = header.name.trim();
      const value = header.valueTemplate.trim();
      if (name === "" && value === "") continue;
      if (name === "" || value === "") return MCP_HEADER_INCOMPLETE;
      if (names.has(name.toLowerCase())) return mcpHeaderDuplicatedText(name);
      names.add(name.toLowerCase());
    }
    return null;
  }
  const command = form.command.trim();
  if (command === "") return form.stdioLaunchMode === "command" ? MCP_COMMAND_REQUIRED : MCP_EXECUTABLE_REQUIRED;
  if (form.stdioLaunchMode === "command") return /[\\/:]/.test(command) ? MCP_COMMAND_FROM_PATH : null;
  for (const grant of form.sandbox.filesystem) {
    if (grant.path.trim() === "") return MCP_GRANT_PATH_REQUIRED;
    if (grant.kind !== "file" && grant.kind !== "folder") return MCP_GRANT_KIND;
    if (grant.mode !== "read" && grant.mode !== "read_write") return MCP_GRANT_MODE;
  }
  return null;
}

function sandboxRecord(sandbox: McpSandboxForm): Json {
  const network = sandbox.network.allowInternet || sandbox.network.allowPrivateNetwork;
  return {
    enabled: true,
    allowWorkspaceRead: sandbox.allowWorkspaceRead,
    filesystem: sandbox.filesystem.map((g) => ({ path: g.path.trim(), kind: g.kind, mode: g.mode })),
    network: { allowInternet: network, allowPrivateNetwork: network },
    process: { ...sandbox.process, allowChildren: false, maxProcesses: 1, maxMemoryMb: 512 },
    hardening: { ...sandbox.hardening },
  };
}

/** The `config` of `save_mcp_server`. A stored secret nobody touched sends no value. */
export function mcpRecord(form: McpServerForm): Json {
  const stdio = form.transport === "stdio";
  const description = form.description.trim();
  return {
    id: form.id,
    name: form.name,
    description: description === "" ? null : description,
    transport: form.transport,
    stdioLaunchMode: stdio ? form.stdioLaunchMode : null,
    command: stdio ? form.command.trim() : null,
    url: stdio ? null : form.url.trim(),
    args: stdio ? mcpArgs(form) : [],
    variables: form.variables
      .filter((v) => v.name.trim() !== "")
      .map((v) => {
        const value = v.value.trim();
        const row: Json = {
          name: v.name.trim(),
          value: v.secret || value === "" ? null : value,
          secret: v.secret,
        };
        if (v.secret && value !== "") row.secretValue = v.value;
        else if (v.secret && v.cleared) row.secretValue = null;
        return row;
      }),
    headers: stdio
      ? []
      : form.headers
          .filter((h) => h.name.trim() !== "" || h.valueTemplate.trim() !== "")
          .map((h) => ({ name: h.name.trim(), valueTemplate: h.valueTemplate.trim() })),
    sandbox: stdio && form.stdioLaunchMode === "executable" ? sandboxRecord(form.sandbox) : null,
    enabled: form.enabled,
  };
}
