// The built-in capabilities shown as cards in "Connections", and the state
// each card shows.

type Json = any;

export const PRODUCT_NAME = "Morvane";

export type CapabilityCategory = "documents" | "google" | "web";
export type Tone = "success" | "warning" | "danger" | "muted";

export interface Capability {
  id: string;
  title: string;
  publisher: string;
  category: CapabilityCategory;
  description: string;
  accessNotes: string[];
  formats: string[];
  toolPolicyId: string | null;
  // The document-tools flag that switches the capability on.
  flag: string | null;
  experimental: boolean;
  tint: string;
}

export const CATEGORIES: { id: "all" | CapabilityCategory; label: string }[] = [
  { id: "all", label: "All" },
  { id: "documents", label: "Documents" },
  { id: "google", label: "Google Workspace" },
  { id: "web", label: "Web" },
];

const cap = (c: Partial<Capability> & Pick<Capability, "id" | "title" | "category" | "description" | "accessNotes">): Capability => ({
  publisher: PRODUCT_NAME,
  formats: [],
  toolPolicyId: null,
  flag: null,
  experimental: false,
  tint: "210 100% 56%",
  ...c,
});

export const CAPABILITIES: Capability[] = [
  cap({ id: "files", title: "Files & Folders", category: "documents", description: "Manage the files and folders the assistant can access.", accessNotes: ["Local", "Explicit access grants"], tint: "199 89% 60%" }),
  cap({ id: "archives", title: "Archives", category: "documents", description: "Create, list, and extract archives in approved local folders.", accessNotes: ["Read & write", "Local", "Explicit access grants"], formats: ["ZIP", "TAR", "TAR.GZ"], toolPolicyId: "internal:archives", flag: "archivesEnabled", tint: "38 92% 50%" }),
  cap({ id: "document", title: "Document Reader", category: "documents", description: "Inspect, extract, and search Word documents without Microsoft Office.", accessNotes: ["Read only", "Local"], formats: ["DOC", "DOCX"], toolPolicyId: "internal:document_basic", flag: "basicWordEnabled", tint: "217 91% 60%" }),
  cap({ id: "spreadsheet", title: "Spreadsheet Tools", category: "documents", description: "Create XLSX workbooks and inspect or search tabular files locally without Office.", accessNotes: ["Read & write", "Local"], formats: ["XLS", "XLSX", "XLSB", "ODS", "CSV", "TSV"], toolPolicyId: "internal:spreadsheet_basic", flag: "basicSpreadsheetEnabled", tint: "152 69% 41%" }),
  cap({ id: "presentation", title: "Presentation Reader", category: "documents", description: "Inspect slides and extract presentation content without Office.", accessNotes: ["Read only", "Local"], formats: ["PPT", "PPTX"], toolPolicyId: "internal:presentation_basic", flag: "basicPresentationEnabled", tint: "14 90% 55%" }),
  cap({ id: "word", title: "Microsoft Word", publisher: "Microsoft", category: "documents", description: "Create, edit, render, and validate detailed Word documents.", accessNotes: ["Read & write", "Office required"], toolPolicyId: "internal:word", flag: "detailedWordEnabled", tint: "214 80% 52%" }),
  cap({ id: "excel", title: "Microsoft Excel", publisher: "Microsoft", category: "documents", description: "Create, edit, trace, render, and validate Excel workbooks.", accessNotes: ["Read & write", "Office required"], toolPolicyId: "internal:excel", flag: "detailedExcelEnabled", tint: "145 63% 35%" }),
  cap({ id: "gmail", title: "Gmail", publisher: "Google", category: "google", description: "Find and read messages, threads, and inbox metadata.", accessNotes: ["Read only", "OAuth"], toolPolicyId: "internal:gmail", tint: "4 80% 56%" }),
  cap({ id: "google-drive", title: "Google Drive", publisher: "Google", category: "google", description: "Work with Drive files, folders, Docs, and Sheets.", accessNotes: ["Read & write", "OAuth"], toolPolicyId: "internal:google_drive", tint: "45 95% 50%" }),
  cap({ id: "web-fetch", title: "Web Fetch", category: "web", description: "Retrieve public pages by URL with a compact, script-free reader.", accessNotes: ["Read only", "Public web"], toolPolicyId: "internal:web_fetch", tint: "188 78% 45%" }),
  cap({ id: "web-search", title: "Web Search", publisher: "Brave or Tavily", category: "web", description: "Search the public web using your preferred search provider.", accessNotes: ["Read only", "API key"], toolPolicyId: "internal:web_search", tint: "262 83% 66%" }),
  cap({ id: "browser", title: "Browser", publisher: "Morvane Labs", category: "web", description: "Control dynamic pages through a local headless browser.", accessNotes: ["Interactive", "Local"], toolPolicyId: "internal:browser", experimental: true, tint: "330 81% 60%" }),
];

export const capabilityById = (id: string) => CAPABILITIES.find((c) => c.id === id) ?? null;

/** Cards of a category that match the search over title, publisher, description, notes and formats. */
export function filterCapabilities(category: string, search: string): Capability[] {
  const needle = search.trim().toLowerCase();
  return CAPABILITIES.filter((c) => category === "all" || c.category === category).filter((c) => {
    if (!needle) return true;
    return [c.title, c.publisher, c.description, ...c.accessNotes, ...c.formats].some((t) => t.toLowerCase().includes(needle));
  });
}

// Panels whose state lives in the tool connections.
export const CONNECTION_CAPABILITIES = new Set(["gmail", "google-drive", "web-fetch", "web-search", "browser"]);
// The Google service behind a card.
export const GOOGLE_SERVICES: Record<string, string> = { gmail: "gmail", "google-drive": "google_drive" };
export const OFFICE_CAPABILITIES = new Set(["word", "excel"]);

export interface CardState {
  status: string;
  tone: Tone;
  active: boolean;
  busy: boolean;
}

export interface CardInputs {
  grantCount: number;
  documentTools: Json;
  // Per application: its Office state, or null while unknown.
  officeState: (application: string) => Json | null;
  // The Office state could not be read.
  officeFailed: boolean;
  // The tool connections' state (connections, webState, browserState, busyService).
  connections?: Json;
}

const OFFICE_READY = new Set(["available", "busy"]);

export function cardState(c: Capability, inputs: CardInputs): CardState {
  if (c.id === "files") {
    return { status: `${inputs.grantCount} grants`, tone: "muted", active: inputs.grantCount > 0, busy: false };
  }
  if (CONNECTION_CAPABILITIES.has(c.id)) return connectionCardState(c, inputs.connections ?? {});
  const on = c.flag !== null && inputs.documentTools?.[c.flag] === true;
  if (OFFICE_CAPABILITIES.has(c.id)) {
    const state = inputs.officeState(c.id);
    const availability = state?.availability ?? null;
    if (availability === null || availability === "checking") {
      if (inputs.officeFailed) return { status: "Unavailable", tone: "warning", active: on, busy: false };
      return { status: "Checking", tone: "muted", active: on, busy: false };
    }
    if (OFFICE_READY.has(availability)) {
      return { status: on ? "Added" : "Available", tone: on ? "success" : "muted", active: on, busy: availability === "busy" };
    }
    return { status: "Unavailable", tone: "warning", active: on, busy: false };
  }
  return { status: on ? "Added" : "Available", tone: on ? "success" : "muted", active: on, busy: false };
}

const added = (on: boolean, busy: boolean): CardState =>
  ({ status: on ? "Added" : "Available", tone: on ? "success" : "muted", active: on, busy });

function connectionCardState(c: Capability, connections: Json): CardState {
  const busyService = connections.busyService ?? null;
  const google = GOOGLE_SERVICES[c.id];
  if (google) {
    const connection = (Array.isArray(connections.connections) ? connections.connections : []).find((x: Json) => x?.service === google);
    const busy = busyService === google;
    switch (connection?.status) {
      case "connected":
        return { status: "Connected", tone: "success", active: true, busy };
      case "pending":
        return { status: "Connecting", tone: "muted", active: false, busy };
      case "error":
      case "expired":
        return { status: "Needs attention", tone: "danger", active: false, busy };
      default:
        return { status: "Not connected", tone: "muted", active: false, busy };
    }
  }
  const web = connections.webState ?? {};
  if (c.id === "web-fetch") return added(web.fetchEnabled === true, busyService === "web");
  if (c.id === "web-search") {
    const busy = busyService === "web";
    if (web.searchEnabled !== true) return added(false, busy);
    if (web.apiKeyConfigured === true) return added(true, busy);
    return { status: "Needs setup", tone: "warning", active: false, busy };
  }
  return added(connections.browserState?.enabled === true, busyService === "browser");
}

/** The card's own line: Files & Folders its grant count, others connected or not. */
export const cardStatusText = (c: Capability, state: CardState) =>
  c.id === "files" ? state.status : state.active ? "Connected" : "Not connected";

/** The list with `id` added or removed, kept sorted. */
export function toggledIds(list: unknown, id: string, on: boolean): string[] {
  const ids = (Array.isArray(list) ? list : []).filter((x): x is string => typeof x === "string" && x !== id);
  if (on) ids.push(id);
  return ids.sort();
}
