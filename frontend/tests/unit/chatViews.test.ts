import { afterEach, describe, expect, it, vi } from "vitest";
import { createApp, defineComponent, h, nextTick } from "vue";
import MarkdownEditor from "../../src/shell/markdown/MarkdownEditor.vue";
import ApprovalCard from "../../src/chat/ApprovalCard.vue";
import PromptComposer from "../../src/chat/PromptComposer.vue";
import ProcessPickerModal from "../../src/chat/ProcessPickerModal.vue";
import { approvalChange, approvalDetailsText, approvalView, operationWords, queuedCallsOf } from "../../src/chat/approvalCard";
import { emptyFilters, pastedImageName, pathsFromUriList, runConfigOf, toggleId } from "../../src/chat/runServices";
import { reviewPaneLayout } from "../../src/chat/reviewPaneLayout";
import { installRecordingBridge } from "./fakeBridge";

const mounted: { unmount(): void }[] = [];
afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount();
  document.body.innerHTML = "";
});

function mount(component: any, props: Record<string, unknown>, events: unknown[][] = []) {
  const host = document.createElement("div");
  document.body.appendChild(host);
  const listeners: Record<string, (...args: unknown[]) => void> = {};
  // The composer hands its message to a sender that answers whether it was accepted.
  const submitMessage = (message: unknown) => {
    events.push(["submit", message]);
    return Promise.resolve(true);
  };
  for (const name of ["closeProcessPicker", "openProcessCommand", "approvePendingWrite", "approvePendingFileAccess", "rejectPendingWrite", "requestPendingWriteChange", "saved"]) {
    listeners[`on${name[0].toUpperCase()}${name.slice(1)}`] = (...args) => events.push([name, ...args]);
  }
  const app = createApp(defineComponent(() => () => h(component, { submitMessage, ...props, ...listeners })));
  app.mount(host);
  mounted.push(app);
  return host;
}

const settle = async () => {
  for (let i = 0; i < 5; i += 1) {
    await new Promise((r) => setTimeout(r, 0));
    await nextTick();
  }
};
const button = (host: HTMLElement, text: string) =>
  Array.from(host.querySelectorAll("button")).find((b) => b.textContent?.trim() === text || b.getAttribute("aria-label") === text);

describe("Markdown editor", () => {
  // [document on disk, shown refusal or null when visual editing opens]
  const CASES: [string, string | null][] = [
    ["Intro <span>raw</span> text", "Preview only: this document uses formatting the visual editor cannot safely preserve."],
    ["1\\. not a list", null],
  ];
  it.each(CASES)("opening %j", async (content, refusal) => {
    installRecordingBridge((call) => (call.cmd === "read_workspace_markdown" ? { content, version: "v1" } : null));
    const host = mount(MarkdownEditor, { conversationId: `c-${content}`, path: "doc.md", previewText: content, truncated: false, zoom: 1 });
    button(host, "Edit")!.click();
    await settle();
    const surface = host.querySelector('[contenteditable="true"]');
    if (refusal) {
      expect(host.textContent).toContain(refusal);
      expect(surface).toBeNull();
    } else {
      expect(surface).not.toBeNull();
      expect(surface!.querySelector("ol")).toBeNull();
    }
  });

  it("saves a visual edit of a numbered-looking paragraph with the period escaped", async () => {
    const bridge = installRecordingBridge((call) => {
      if (call.cmd === "read_workspace_markdown") return { content: "Old", version: "v1" };
      if (call.cmd === "save_workspace_markdown") return { content: call.args.content, version: "v2" };
      return null;
    });
    const host = mount(MarkdownEditor, { conversationId: "c-roundtrip", path: "n.md", previewText: "Old", truncated: false, zoom: 1 });
    button(host, "Edit")!.click();
    await settle();
    const surface = host.querySelector('[contenteditable="true"]') as HTMLElement;
    surface.innerHTML = "<p>1. not a list</p>";
    surface.dispatchEvent(new Event("input"));
    await nextTick();
    button(host, "Save")!.click();
    await settle();
    expect(bridge.calls.find((c) => c.cmd === "save_workspace_markdown")?.args.content).toBe("1\\. not a list");
  });

  it("offers no editing of a truncated preview", () => {
    installRecordingBridge();
    const host = mount(MarkdownEditor, { conversationId: "c-t", path: "big.md", previewText: "# Big", truncated: true, zoom: 1 });
    expect((button(host, "Edit") as HTMLButtonElement).disabled).toBe(true);
    expect(host.textContent).toContain("Preview only: this file is truncated.");
  });
});

describe("approval card", () => {
  const approval = (effect: string, details: Record<string, unknown>) => ({
    id: "a1",
    runId: "r1",
    agentStepId: "s-approval",
    capabilityName: "internal.workspace.write_file",
    effect,
    warnings: ["Overwrites a file"],
    approvalDetails: { actorName: "Files", actorType: "internal", operationName: "file_access", operationType: "access", taskId: null, intentId: null, ...details },
  });

  // [effect, arguments, operation type, tier, primary, always allow, request change, reject]
  const CASES: [string, unknown, string, string | null, string, boolean, boolean, boolean][] = [
    ["file_access", { accessPath: "/home/u/out", accessTier: "write" }, "access", "Write (includes Read)", "Allow for this run", true, true, true],
    ["file_access", { accessPath: "/home/u/out" }, "access", "Request access again: legacy approval has no tier", "Allow for this run", true, true, true],
    ["write", { path: "report.md" }, "tool", null, "Approve and continue", false, true, true],
    ["destructive", { allowedActions: ["resume"] }, "a2a_run_control", null, "Resume", false, false, false],
    ["destructive", { allowedActions: ["resume", "reject"] }, "a2a_run_control", null, "Resume", false, false, true],
  ];
  it.each(CASES)("%s with %j", (effect, args, operationType, tier, primary, always, change, reject) => {
    const view = approvalView(approval(effect, { operationType, argumentsJson: JSON.stringify(args, null, 2) }));
    expect(view).toMatchObject({ tier, primaryLabel: primary, canRequestChange: change, canReject: reject, fileAccess: always });
  });

  // [effect, operation name, arguments, heading]
  const HEADINGS: [string, string, unknown, string][] = [
    ["file_access", "file_access", { accessPath: "/home/u/out", accessTier: "read" }, "Read files outside the workspace"],
    ["file_access", "file_access", { accessPath: "/home/u/out", accessTier: "write" }, "Write files outside the workspace"],
    ["file_access", "file_access", { accessPath: "/home/u/out" }, "Access files outside the workspace"],
    ["write", "internal.workspace.apply_patch", { patch: "*** Begin Patch\n*** End Patch" }, "Change files with a patch"],
    ["write", "send_email", { to: "a@b.c" }, "Send email"],
    ["write", "Publish the board", {}, "Publish the board"],
  ];
  it.each(HEADINGS)("names %s %s in words", (effect, operationName, args, heading) => {
    expect(operationWords(approval(effect, { operationName, argumentsJson: JSON.stringify(args) }))).toBe(heading);
  });

  it("shows the files a patch touches and its added and removed lines as text", () => {
    const patch = [
      "*** Begin Patch",
      "*** Add File: notes/new.md",
      "+# New",
      "*** Update File: report.md",
      "@@ Summary",
      " kept",
      "-old line",
      "+new line",
      "*** Delete File: draft.md",
      "*** End Patch",
    ].join("\n");
    const pending = approval("write", {
      operationName: "internal.workspace.apply_patch",
      argumentsJson: JSON.stringify({ capabilityId: "internal.workspace.apply_patch", arguments: { patch } }),
    });
    const change = approvalChange(pending, []);
    expect(change.files).toEqual(["notes/new.md", "report.md", "draft.md"]);
    expect(change.lines.filter((l) => l.kind === "add" || l.kind === "remove")).toEqual([
      { kind: "add", text: "# New" },
      { kind: "remove", text: "old line" },
      { kind: "add", text: "new line" },
    ]);
    const host = mount(ApprovalCard, { approval: pending, steps: [], sending: false });
    const shown = host.querySelector('[aria-label="Proposed change"]')!;
    expect(shown.querySelector(".patch-add")?.textContent).toBe("+ # New");
    expect(shown.querySelector(".patch-remove")?.textContent).toBe("- old line");
    expect(Array.from(host.querySelectorAll(".files li")).map((li) => li.textContent)).toEqual(["notes/new.md", "report.md", "draft.md"]);
  });

  it("focuses the revision box when Request change opens it", async () => {
    const host = mount(ApprovalCard, { approval: approval("write", { argumentsJson: '{"path":"a.md"}' }), steps: [], sending: false });
    button(host, "Request change")!.click();
    await settle();
    expect(document.activeElement).toBe(host.querySelector("textarea"));
  });

  it("falls back to the capability name when the arguments do not parse", () => {
    const view = approvalView(approval("file_access", { argumentsJson: "{broken" }));
    expect(view).toMatchObject({ target: "internal.workspace.write_file", tier: "Unknown" });
  });

  it("lists every queued call of a batch and answers through its buttons", async () => {
    const steps = [
      {
        id: "s-approval",
        runId: "r1",
        stepType: "approval",
        startedAt: "2026-01-01T00:00:00Z",
        outputJson: JSON.stringify({
          approvalRequired: true,
          queuedCalls: [
            { toolId: "t1", requiresApproval: true, arguments: { path: "a.md" }, tool: { name: "internal.workspace.write_file" } },
            { toolId: "t2", requiresApproval: false, arguments: { path: "b.md" }, tool: { name: "internal.files.read_file" } },
            { toolId: "t3", requiresApproval: true, arguments: { path: "c.md" }, tool: { name: "internal.workspace.delete" } },
          ],
        }),
      },
    ];
    const pending = approval("write", { operationName: "write_file", operationType: "tool", argumentsJson: '{"path":"a.md"}' });
    expect(queuedCallsOf(pending, steps).map((c) => [c.tool, c.target, c.requiresApproval])).toEqual([
      ["Write file", "a.md", true],
      ["Read file", "b.md", false],
      ["Delete", "c.md", true],
    ]);
    const events: unknown[][] = [];
    const host = mount(ApprovalCard, { approval: pending, steps, sending: false }, events);
    expect(host.textContent).toContain("Queued calls (3)");
    expect(host.querySelectorAll(".queued li")).toHaveLength(3);
    button(host, "Approve and continue")!.click();
    button(host, "Request change")!.click();
    await nextTick();
    const box = host.querySelector("textarea") as HTMLTextAreaElement;
    box.value = "  Use a table  ";
    box.dispatchEvent(new Event("input"));
    await nextTick();
    button(host, "Send revision")!.click();
    expect(events).toEqual([["approvePendingWrite"], ["requestPendingWriteChange", "Use a table"]]);
  });

  it("writes the details text with identifiers and re-indented inputs", () => {
    const text = approvalDetailsText(approval("write", { operationName: "write_file", argumentsJson: '{"path":"a.md"}' }));
    expect(text).toContain("Operation: write_file\n\nTarget: a.md\n\nTool: Write file\n\nEffect: Write\n\nActor: Files\n\nWarnings:\n- Overwrites a file");
    expect(text).toContain('"stepId": "s-approval"');
    expect(text).toContain('Inputs:\n{\n  "path": "a.md"\n}');
  });
});

describe("composer", () => {
  it("sends the trimmed text with its run configuration, and /process opens the picker instead", async () => {
    installRecordingBridge();
    const events: unknown[][] = [];
    const filters = { ...emptyFilters(), skillFilter: toggleId(emptyFilters().skillFilter, "skill:k1") };
    const host = mount(
      PromptComposer,
      { disabled: false, canStop: false, contextBudget: null, progressAction: null, mcpServices: [], a2aServices: [], skills: [], showA2a: false, filters },
      events,
    );
    const input = host.querySelector("textarea") as HTMLTextAreaElement;
    const type = async (text: string) => {
      input.value = text;
      input.dispatchEvent(new Event("input"));
      await nextTick();
      input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
      await settle();
    };
    await type("   ");
    await type("/process");
    await type("  Summarise the PDFs ");
    expect(events).toEqual([
      ["openProcessCommand"],
      [
        "submit",
        {
          content: "Summarise the PDFs",
          attachments: [],
          runConfig: {
            mcpFilter: { mode: "blacklist", ids: [] },
            a2aFilter: { mode: "blacklist", ids: [] },
            skillFilter: { mode: "whitelist", ids: ["skill:k1"] },
            streamingEnabled: true,
          },
        },
      ],
    ]);
    expect(input.value).toBe("");
  });

  it("keeps a refused message's text and attachments, and clears an accepted one", async () => {
    const bridge = installRecordingBridge();
    const answers = [false, true];
    const sent: unknown[] = [];
    const host = mount(PromptComposer, {
      disabled: false, canStop: false, contextBudget: null, progressAction: null, mcpServices: [], a2aServices: [], skills: [], showA2a: false,
      filters: emptyFilters(),
      submitMessage: (message: unknown) => {
        sent.push(message);
        return Promise.resolve(answers.shift());
      },
    });
    await settle();
    bridge.emit("drag-drop", { paths: ["/home/me/notes.txt"], position: { x: 1, y: 2 } });
    const input = host.querySelector("textarea") as HTMLTextAreaElement;
    const enter = async () => {
      input.value = "Summarise the notes";
      input.dispatchEvent(new Event("input"));
      await nextTick();
      input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
      await settle();
    };
    await enter();
    expect(input.value).toBe("Summarise the notes");
    expect(button(host, "Remove notes.txt")).toBeDefined();
    await enter();
    expect(input.value).toBe("");
    expect(button(host, "Remove notes.txt")).toBeUndefined();
    expect(sent).toHaveLength(2);
  });

  it("attaches files the window shell reports dropped, once each, and shows the drop target while a drag is over the window", async () => {
    const bridge = installRecordingBridge();
    const base = { canStop: false, contextBudget: null, progressAction: null, mcpServices: [], a2aServices: [], skills: [], showA2a: false, filters: emptyFilters() };
    const host = mount(PromptComposer, { ...base, disabled: false });
    const closed = mount(PromptComposer, { ...base, disabled: true });
    await settle();
    // [event, payload, drop target shown afterwards]
    const STEPS: [string, unknown, boolean][] = [
      ["drag-enter", { paths: ["/tmp/a.pdf"], position: { x: 5, y: 5 } }, true],
      ["drag-over", { position: { x: 6, y: 6 } }, true],
      ["drag-leave", null, false],
      ["drag-enter", { paths: ["/tmp/a.pdf"], position: { x: 5, y: 5 } }, true],
      ["drag-drop", { paths: ["/tmp/a.pdf", "/tmp/b.png"], position: { x: 5, y: 5 } }, false],
      ["drag-drop", { paths: ["/tmp/a.pdf"], position: { x: 5, y: 5 } }, false],
    ];
    for (const [event, payload, shown] of STEPS) {
      bridge.emit(event, payload);
      await nextTick();
      expect(host.textContent?.includes("Drop files to attach"), event).toBe(shown);
    }
    expect(host.querySelectorAll(".chip")).toHaveLength(1);
    expect(host.querySelectorAll(".thumb")).toHaveLength(1);
    expect(closed.querySelectorAll(".chip, .thumb")).toHaveLength(0);
  });

  it("attaches an image pasted as a clipboard item through the back end", async () => {
    const bridge = installRecordingBridge((call) => (call.cmd === "write_varrel_upload_temp" ? "/tmp/morvane-varrel-uploads/shot.png" : null));
    const host = mount(PromptComposer, {
      disabled: false, canStop: false, contextBudget: null, progressAction: null, mcpServices: [], a2aServices: [], skills: [], showA2a: false, filters: emptyFilters(),
    });
    const image = new File([new Uint8Array([137, 80, 78, 71])], "", { type: "image/png" });
    // A clipboard filled by another program lists the image as an item only.
    const clipboardData = { items: [{ kind: "file", type: "image/png", getAsFile: () => image }], files: [] };
    const paste = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(paste, "clipboardData", { value: clipboardData });
    host.querySelector("textarea")!.dispatchEvent(paste);
    // The image is read as a data URL first, which takes its own time.
    await vi.waitFor(() => expect(button(host, "Remove shot.png")).toBeDefined());
    const upload = bridge.calls.find((c) => c.cmd === "write_varrel_upload_temp");
    expect(upload?.args.mimeType).toBe("image/png");
    expect(String(upload?.args.fileName)).toMatch(/^pasted-image-\d+-1\.png$/);
    expect(String(upload?.args.dataBase64)).toMatch(/^data:image\/png;base64,/);
    expect(button(host, "Remove shot.png")).toBeDefined();
  });

  // [clipboard types and data, paths attached, commands called]
  const PASTES: [Record<string, string>, string[], string[]][] = [
    [{ "text/uri-list": "# copied\nfile:///home/u/notes%20v2.txt\n", "text/plain": "/home/u/notes v2.txt" }, ["notes v2.txt"], []],
    // Nothing the engine hands over: the window reads its own clipboard.
    [{}, ["shot.png"], ["read_clipboard_files"]],
    [{ "text/plain": "just words" }, [], []],
  ];
  it.each(PASTES)("a paste of %j attaches %j", async (types, names, commands) => {
    const bridge = installRecordingBridge((call) => (call.cmd === "read_clipboard_files" ? ["/tmp/morvane-varrel-uploads/shot.png"] : null));
    const host = mount(PromptComposer, {
      disabled: false, canStop: false, contextBudget: null, progressAction: null, mcpServices: [], a2aServices: [], skills: [], showA2a: false, filters: emptyFilters(),
    });
    const clipboardData = { items: [], files: [], getData: (type: string) => types[type] ?? "" };
    const paste = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(paste, "clipboardData", { value: clipboardData });
    host.querySelector("textarea")!.dispatchEvent(paste);
    await settle();
    for (const name of names) expect(button(host, `Remove ${name}`)).toBeDefined();
    expect(host.querySelectorAll(".chip, .thumb")).toHaveLength(names.length);
    expect(paste.defaultPrevented).toBe(names.length > 0);
    expect(bridge.calls.map((c) => c.cmd)).toEqual(commands);
  });

  it("keeps what was typed and attached while it is not shown, by conversation", async () => {
    installRecordingBridge();
    const drafts = new Map<string, { text: string; attachments: { path: string }[] }>();
    const store = {
      composerDraft: (key: string) => drafts.get(key) ?? null,
      keepComposerDraft: (key: string, draft: { text: string; attachments: { path: string }[] }) => drafts.set(key, draft),
    };
    const props = {
      disabled: false, canStop: false, contextBudget: null, progressAction: null, mcpServices: [], a2aServices: [], skills: [], showA2a: false, filters: emptyFilters(),
      draftKey: "c1", drafts: store,
    };
    const first = mount(PromptComposer, props);
    const input = first.querySelector("textarea") as HTMLTextAreaElement;
    await settle();
    expect(document.activeElement).toBe(input);
    input.value = "Hello there";
    input.dispatchEvent(new Event("input"));
    await nextTick();
    mounted.pop()!.unmount();
    const again = mount(PromptComposer, props);
    await settle();
    expect((again.querySelector("textarea") as HTMLTextAreaElement).value).toBe("Hello there");
    const other = mount(PromptComposer, { ...props, draftKey: "c2" });
    expect((other.querySelector("textarea") as HTMLTextAreaElement).value).toBe("");
  });

  it("shows an unavailable budget and a full ring for a share above one", () => {
    const host = mount(PromptComposer, {
      disabled: false, canStop: false, progressAction: null, mcpServices: [], a2aServices: [], skills: [], showA2a: false, filters: emptyFilters(),
      contextBudget: { windowTokens: 200000, usedTokens: 280000, percentUsed: 1.4, countedTokens: null, status: "danger" },
    });
    const ring = host.querySelector(".budget-ring")!;
    expect(ring.getAttribute("aria-label")).toContain("Estimated usable input:\n280k / 200k tokens used");
    const fill = host.querySelector("circle.fill")!;
    const [drawn, whole] = fill.getAttribute("stroke-dasharray")!.split(" ").map(Number);
    expect(drawn).toBeCloseTo(whole);
    const empty = mount(PromptComposer, {
      disabled: false, canStop: false, progressAction: null, mcpServices: [], a2aServices: [], skills: [], showA2a: false, filters: emptyFilters(), contextBudget: null,
    });
    expect(empty.querySelector(".budget-ring")!.getAttribute("aria-label")).toBe("Context usage unavailable");
  });
});

describe("process picker", () => {
  it("closes on Escape wherever the focus is", () => {
    const events: unknown[][] = [];
    mount(ProcessPickerModal, { loading: false, items: [], versionsById: {} }, events);
    document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    expect(events).toEqual([["closeProcessPicker"]]);
  });
});

describe("composer helpers", () => {
  it("selecting and deselecting one skill gives a whitelist and then an empty blacklist", () => {
    const on = toggleId(emptyFilters().skillFilter, "skill:k1");
    expect(on).toEqual({ mode: "whitelist", ids: ["skill:k1"] });
    expect(toggleId(on, "skill:k1")).toEqual({ mode: "blacklist", ids: [] });
  });

  it("sends an empty A2A blacklist while the A2A section is hidden", () => {
    const filters = { ...emptyFilters(), a2aFilter: { mode: "whitelist" as const, ids: ["agent-1"] } };
    expect(runConfigOf(filters, false, true).a2aFilter).toEqual({ mode: "blacklist", ids: [] });
    expect(runConfigOf(filters, true, true).a2aFilter).toEqual({ mode: "whitelist", ids: ["agent-1"] });
  });

  it("reads dropped uri lists and names pasted images", () => {
    expect(pathsFromUriList("# comment\n\nfile:///home/u/My%20File.pdf\r\nfile:///C:/x.txt\nfile://server/share/a.txt\nhttps://x.org/")).toEqual([
      "/home/u/My File.pdf",
      "C:/x.txt",
      "//server/share/a.txt",
    ]);
    // [type, name]
    const NAMES: [string, string][] = [
      ["image/png", "pasted-image-42-1.png"],
      ["image/jpeg", "pasted-image-42-1.jpg"],
      ["image/webp", "pasted-image-42-1.webp"],
    ];
    for (const [type, name] of NAMES) expect(pastedImageName(type, 42, 1)).toBe(name);
  });
});

describe("review pane layout", () => {
  // [chat area width, requested, width, overlay]
  const CASES: [number, number, number, boolean][] = [
    [1200, 520, 520, false],
    [1200, 900, 600, false],
    [1200, 100, 480, false],
    [1000, 520, 480, true],
    [2000, 1000, 1000, false],
  ];
  it.each(CASES)("a %i px area asking %i gives %i", (area, requested, width, overlay) => {
    expect(reviewPaneLayout(area, requested)).toMatchObject({ width, overlay });
  });
});

describe("review previews", () => {
  it("renders a worksheet's cells and offers only the moves it has", async () => {
    const { default: SpreadsheetPreview } = await import("../../src/chat/SpreadsheetPreview.vue");
    const events: unknown[][] = [];
    const host = document.createElement("div");
    document.body.appendChild(host);
    const app = createApp(
      defineComponent(() => () =>
        h(SpreadsheetPreview, {
          zoom: 1,
          output: {
            sheets: [{ name: "Q1" }, { name: "Q2" }],
            sheet: "Q1",
            columns: ["A", "B"],
            rows: [[{ display: "Total", value: "Total" }, { value: 12.5, display: null }], ["x", null]],
            startRow: 5,
            range: "A5:B6",
            populatedRange: "A1:B90",
            truncated: true,
            navigation: { nextRows: "A7:B8", previousRows: null },
          },
          onNavigate: (...args: unknown[]) => events.push(args),
        }),
      ),
    );
    app.mount(host);
    mounted.push(app);
    expect(host.textContent).toContain("A5:B6 · Part of A1:B90");
    expect(Array.from(host.querySelectorAll("tbody tr")).map((r) => r.textContent)).toEqual(["5Total12.5", "6x"]);
    expect(host.querySelector("td.number")?.textContent).toBe("12.5");
    const enabled = Array.from(host.querySelectorAll(".moves button")).filter((b) => !(b as HTMLButtonElement).disabled);
    expect(enabled.map((b) => b.textContent?.trim())).toEqual(["Next rows"]);
    (enabled[0] as HTMLButtonElement).click();
    expect(events).toEqual([["Q1", "A7:B8"]]);
  });

  it("pages a large step output through the back end", async () => {
    const { default: JsonPayloadViewer } = await import("../../src/chat/JsonPayloadViewer.vue");
    const bridge = installRecordingBridge((call) =>
      call.cmd === "get_step_output" ? { text: `page at ${call.args.offset}`, nextOffset: call.args.offset === 0 ? 100 : null } : null,
    );
    const host = mount(JsonPayloadViewer, { raw: '{"agentResult":{"stored":true}}', stepId: "s1" });
    button(host, "View result")!.click();
    await settle();
    expect(host.querySelector("pre")?.textContent).toBe("page at 0");
    button(host, "Next page")!.click();
    await settle();
    expect(host.querySelector("pre")?.textContent).toBe("page at 100");
    expect(button(host, "Next page")).toBeUndefined();
    expect(bridge.calls.map((c) => c.args)).toEqual([{ stepId: "s1", offset: 0 }, { stepId: "s1", offset: 100 }]);
    const plain = mount(JsonPayloadViewer, { raw: '{"a":1}', stepId: "s2" });
    expect(button(plain, "View result")).toBeUndefined();
  });

  it("keeps PDF pages between one and the page count", async () => {
    const { clampPage } = await import("../../src/chat/reviewItems");
    // [asked, page count, page]
    const CASES: [number, number, number][] = [[0, 3, 1], [2, 3, 2], [4, 3, 3], [5, 0, 1]];
    for (const [asked, count, page] of CASES) expect(clampPage(asked, count)).toBe(page);
  });
});

describe("durations", () => {
  // [start, end, text]
  const CASES: [string | null, string | null, string][] = [
    ["2026-01-01T00:00:00Z", "2026-01-01T00:00:59Z", "59s"],
    ["2026-01-01T00:00:00Z", "2026-01-01T00:01:05Z", "1m 5s"],
    ["2026-01-01T00:00:00Z", "2026-01-01T02:03:04Z", "2h 3m 4s"],
    ["2026-01-01T00:00:10Z", "2026-01-01T00:00:00Z", "Unavailable"],
    [null, "2026-01-01T00:00:00Z", "Unavailable"],
  ];
  it.each(CASES)("%s to %s is %s", async (start, end, text) => {
    const { durationText } = await import("../../src/chat/reviewItems");
    expect(durationText(start, end)).toBe(text);
  });

  it("counts an unfinished item up to now", async () => {
    const { durationText } = await import("../../src/chat/reviewItems");
    expect(durationText("2026-01-01T00:00:00Z", null, Date.parse("2026-01-01T00:00:30Z"))).toBe("30s");
  });
});
