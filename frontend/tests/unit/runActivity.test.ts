import { describe, expect, it } from "vitest";
import { classify, collectEntries, displayLabel, summarizeRun, type ActivityEntry } from "../../src/chat/runActivity";

let clock = 0;
const at = () => new Date(Date.UTC(2026, 0, 1, 0, 0, clock++)).toISOString();

function step(toolName: string | null, extra: Record<string, unknown> = {}) {
  return {
    id: `s${clock}`,
    runId: "r1",
    agentName: "orchestrator",
    stepType: "tool_call",
    status: "completed",
    startedAt: at(),
    finishedAt: null,
    title: "",
    detail: "",
    serverName: null,
    toolName,
    inputJson: null,
    outputJson: null,
    ...extra,
  };
}

const entry = (toolName: string | null, serverName: string | null = null, extra: Partial<ActivityEntry> = {}): ActivityEntry => ({
  id: "e",
  stepId: "e",
  stepType: "tool_call",
  status: "completed",
  title: "",
  detail: "",
  serverName,
  toolName,
  input: null,
  output: null,
  startedAt: "",
  ...extra,
});

describe("activity classification", () => {
  // [tool, server, category, operation, grouping key, priority]
  const CASES: [string | null, string | null, string, string, string, number][] = [
    ["internal.files.list_folder", null, "Folder", "folder_scan", "folder:scan", 64],
    ["internal.pdf.merge", null, "Document", "document_create", "document:create", 88],
    ["internal.pdf.extract_pages", null, "Document", "document_create", "document:create", 88],
    ["internal.pdf.read_text", null, "Document", "document_review", "document:review", 68],
    ["internal.spreadsheet.create", null, "Spreadsheet", "spreadsheet_create", "spreadsheet:create", 92],
    ["internal.spreadsheet.read", null, "Spreadsheet", "spreadsheet_review", "spreadsheet:review", 70],
    ["read_range", "Excel Bridge", "Spreadsheet", "spreadsheet_review", "spreadsheet:review", 70],
    ["internal.workspace.write_file", null, "File", "file_change", "file:change", 88],
    ["internal.files.apply_patch", null, "File", "file_change", "file:change", 88],
    ["internal.files.read_file", null, "File", "file_review", "file:review", 60],
    ["skill:quarterly-report", null, "Skill", "skill_use", "skill:Quarterly Report", 55],
    ["lookup", "knowledge_base", "Knowledge", "knowledge_review", "knowledge:Lookup", 58],
    ["send_task", "a2a", "Agent", "agent_delegate", "agent:Send Task", 74],
    ["internal.delegation.start", null, "Agent", "agent_delegate", "agent:Start", 74],
    ["internal.web_search", null, "Web", "web_review", "web:Web Search", 56],
    ["internal.process.run", null, "Process", "process_run", "process:Run", 72],
    ["mcp:crm.create_ticket", null, "Task", "generic:Create Ticket", "task:create ticket", 45],
    [null, null, "Task", "generic:Task", "task:task", 45],
  ];
  it.each(CASES)("%s / %s is %s", (tool, server, category, operation, groupingKey, priority) => {
    expect(classify(entry(tool, server))).toMatchObject({ category, operation, groupingKey, priority });
  });

  it("names the files of a patch as its targets", () => {
    const patch = "*** Begin Patch\n*** Add File: /tmp/out/notes.md\n+Notes\n*** Update File: report.md\n@@\n-a\n+b\n*** End Patch";
    const summary = summarizeRun("r1", [step("internal.workspace.apply_patch", { inputJson: JSON.stringify({ patch }) })], [], false);
    expect(summary.milestones.map((m) => m.title)).toEqual(["Updated notes.md and report.md"]);
  });

  it("keeps a decided approval's recorded step over its last live event, which still says waiting", () => {
    const approval = step("internal.workspace.apply_patch", {
      id: "s-approval",
      stepType: "approval",
      outputJson: JSON.stringify({ decision: "approved" }),
    });
    const waitingEvent = { id: "s-approval", kind: "approval", status: "waiting", title: "Approval required: Run internal.workspace.apply_patch", detail: null, startedAt: approval.startedAt, actorLabel: null };
    const summary = summarizeRun("r1", [approval], [waitingEvent], true);
    expect(summary.milestones.map((m) => m.title)).toEqual(["File change approved"]);
  });

  it("labels the last part of a name", () => {
    expect(displayLabel("internal.pdf.read_text")).toBe("Read Text");
    expect(displayLabel("skill:my--skill/")).toBe("My Skill");
  });

  it("takes targets from input then output keys, last path segments, without duplicates", () => {
    const c = classify(
      entry("internal.files.read_file", null, {
        input: { path: "/home/a/report.pdf", nested: { fileName: "b.txt" } },
        output: { relativePath: "out/report.pdf/", files: [{ path: "c.csv" }] },
      }),
    );
    expect(c.targets).toEqual(["b.txt", "report.pdf", "c.csv"]);
  });
});

describe("run activity summary", () => {
  it("merges three PDF reads into one milestone with the page total", () => {
    const steps = ["a.pdf", "b.pdf", "c.pdf"].map((file, i) =>
      step("internal.pdf.read_text", { inputJson: JSON.stringify({ path: `/docs/${file}` }), outputJson: JSON.stringify({ document: { pageCount: i + 1 } }) }),
    );
    const { milestones } = summarizeRun("r1", steps, [], false);
    expect(milestones).toHaveLength(1);
    expect(milestones[0]).toMatchObject({ title: "Reviewed 3 PDF documents", metadata: "a.pdf, b.pdf, c.pdf · 6 pages" });
    expect(milestones[0].stepIds).toHaveLength(3);
  });

  it("drops noise: capability searches, waiting steps, thinking, undecided approvals", () => {
    const steps = [
      step("internal.capabilities_search"),
      step("internal.read_skill"),
      step("internal.files.read_file", { status: "waiting" }),
      step(null, { title: "Thinking", detail: "Planning next turn" }),
      step("internal.workspace.write_file", { stepType: "approval", status: "completed" }),
    ];
    expect(summarizeRun("r1", steps, [], false).milestones).toEqual([]);
  });

  it("names an approval by its decision, or by a later completed call of the same tool", () => {
    // [approval output, later call status, title]
    const CASES: [unknown, string | null, string | null][] = [
      [{ decision: "rejected" }, null, "File change rejected"],
      [{ nested: { approvalDecision: "revision_requested" } }, null, "File change sent back for revision"],
      [{}, "completed", "File change approved"],
      [{}, "failed", null],
    ];
    for (const [output, later, title] of CASES) {
      const steps = [step("internal.workspace.write_file", { stepType: "approval", outputJson: JSON.stringify(output) })];
      if (later) steps.push(step("internal.workspace.write_file", { status: later }));
      const approvals = summarizeRun("r1", steps, [], false).milestones.filter((m) => m.category === "Approval");
      expect(approvals.map((m) => m.title)).toEqual(title ? [title] : []);
    }
  });

  it("keeps the six highest priorities in time order, failures always among them, and the running one apart", () => {
    const tools = [
      "internal.files.list_folder",
      "internal.pdf.read_text",
      "internal.spreadsheet.create",
      "internal.files.read_file",
      "skill:summarise",
      "lookup_knowledge",
      "internal.web_search",
      "internal.process.run",
      "mcp:crm.ticket",
      "internal.workspace.write_file",
    ];
    const steps = tools.map((tool) => step(tool, tool === "mcp:crm.ticket" ? { status: "failed" } : {}));
    steps.push(step("internal.pdf.merge", { status: "running" }));
    const summary = summarizeRun("r1", steps, [], true);
    // Priorities 100, 92, 88, 72, 68, 64 are kept; 60, 58, 56, 55 are not.
    expect(summary.milestones.map((m) => m.category)).toEqual(["Folder", "Document", "Spreadsheet", "Process", "Task", "File"]);
    expect(summary.milestones.find((m) => m.status === "failed")?.title).toBe("Couldn’t complete task");
    expect(summary.current?.title).toBe("Creating PDF document…");
    expect(summary.strongest?.status).toBe("failed");
  });

  it("follows live events of the latest run only", () => {
    const events = [
      { id: "ev1", kind: "tool_call", status: "running", title: "Run internal.files.read_file", detail: "Reading: {\"path\":1}", startedAt: at(), actorLabel: null },
      { id: "ev2", kind: "status", status: "running", title: "Thinking", startedAt: at(), actorLabel: null },
    ];
    const entries = collectEntries("r1", [], events, true);
    expect(entries.map((e) => [e.toolName, e.detail])).toEqual([["internal.files.read_file", "Reading"]]);
    expect(collectEntries("r1", [], events, false)).toEqual([]);
    expect(summarizeRun("r1", [], events, true).current?.title).toBe("Reviewing file…");
  });

  it("takes a live event's tool from its actor label, the built-in server name left out", () => {
    // [actor label, title, tool name]
    const cases: [string | null, string, string | null][] = [
      ["internal.internal.workspace.apply_patch", "Run internal.workspace.apply_patch", "internal.workspace.apply_patch"],
      ["internal.files.read_file", "Reading", "internal.files.read_file"],
      ["mcp:docs.search", "Run search", "mcp:docs.search"],
      ["docs.search", "Run docs.lookup", "docs.lookup"],
      ["docs.search", "Searching", "docs.search"],
      [null, "Approval required: Run internal.files.read_file", "internal.files.read_file"],
    ];
    for (const [actorLabel, title, tool] of cases) {
      const event = { id: "ev", kind: "tool_call", status: "completed", title, detail: null, startedAt: at(), actorLabel };
      expect(collectEntries("r1", [], [event], true).map((e) => e.toolName), String(actorLabel)).toEqual([tool]);
    }
    const written = { id: "ev", kind: "tool_call", status: "completed", title: "Run internal.workspace.apply_patch", detail: null, startedAt: at(), actorLabel: "internal.internal.workspace.apply_patch" };
    expect(summarizeRun("r1", [], [written], true).milestones.map((m) => m.category)).toEqual(["File"]);
  });
});
