import { afterEach, describe, expect, it, vi } from "vitest";
import { BoardEditor, NO_CHANGES_TO_SAVE } from "../../src/process/boardEditor";
import { emptyBoard } from "../../src/process/processBoard";
import { installRecordingBridge } from "./fakeBridge";

// A one-process library held in memory, answering as the back end does.
function library() {
  const draft = { id: "p1", title: "T", revision: 0, snapshot: emptyBoard() as any, currentPublishedVersion: null as string | null };
  const versions = new Map<string, any>();
  const bridge = installRecordingBridge(({ cmd, args }) => {
    switch (cmd) {
      case "list_processes":
        return [{ id: "p1", title: draft.title, preview: "", updatedAt: "2026-01-01T00:00:00Z", publishedVersion: draft.currentPublishedVersion, locked: false }];
      case "get_process_draft":
        return JSON.parse(JSON.stringify(draft));
      case "apply_process_edits": {
        const request = args.request as any;
        draft.revision += 1;
        for (const command of request.commands) {
          if (command.kind === "upsertNode") {
            draft.snapshot.nodes = [...draft.snapshot.nodes.filter((n: any) => n.id !== command.node.id), command.node];
          }
        }
        return { revision: draft.revision };
      }
      case "save_process_version": {
        const version = `v${versions.size + 1}`;
        versions.set(version, { version, title: draft.title, publishedAt: "", snapshot: JSON.parse(JSON.stringify(draft.snapshot)) });
        draft.currentPublishedVersion = version;
        return versions.get(version);
      }
      case "get_process_version":
        return versions.get(args.version as string);
      default:
        return null;
    }
  });
  return { bridge, draft };
}

async function openEditor() {
  const lib = library();
  const editor = new BoardEditor();
  await editor.open("p1", false);
  return { editor, ...lib };
}

afterEach(() => vi.useRealTimers());

describe("board editor", () => {
  it("refuses a second link between two process nodes, but lets a decision reach a node from two anchors", async () => {
    const { editor } = await openEditor();
    const a = editor.place("process", { x: 100, y: 100 });
    const b = editor.place("process", { x: 100, y: 300 });
    const d = editor.place("decision", { x: 400, y: 100 });
    editor.clickAnchor(a.id, "bottom");
    expect(editor.clickAnchor(b.id, "top")).not.toBeNull();
    editor.clickAnchor(b.id, "right");
    expect(editor.anchorShown(a.id, "left")).toBe(false);
    expect(editor.clickAnchor(a.id, "left")).toBeNull();
    editor.data.connectFrom = null;
    editor.clickAnchor(d.id, "bottom");
    expect(editor.clickAnchor(b.id, "left")).not.toBeNull();
    editor.clickAnchor(d.id, "left");
    expect(editor.clickAnchor(b.id, "bottom")).not.toBeNull();
    expect(editor.data.edges).toHaveLength(3);
  });

  it("deleting a node a decision reads from drops the reference and queues the decision", async () => {
    const { editor, bridge } = await openEditor();
    const a = editor.place("process", { x: 100, y: 100 });
    editor.updateNode(a.id, (n) => (n.processSettings!.outputs = [{ id: "o1", name: "Result", dataType: "text", isArray: false, required: true, description: "", children: [] }]), false);
    const d = editor.place("decision", { x: 400, y: 100 });
    editor.updateNode(
      d.id,
      (n) => (n.decisionSettings = { ...n.decisionSettings!, inputs: [{ id: "r", sourceNodeId: a.id, sourceOutputId: "o1", name: "Result", description: "", required: true }], contextMode: "inputs" }),
      false,
    );
    expect(await editor.queue.flush()).toBe(true);
    editor.selectOnly(a.id);
    editor.deleteSelected();
    expect(editor.node(d.id)?.decisionSettings).toMatchObject({ inputs: [], contextMode: "none" });
    expect(await editor.queue.flush()).toBe(true);
    const last = bridge.calls.filter((c) => c.cmd === "apply_process_edits").at(-1)!.args.request as any;
    expect(last.commands.map((c: any) => `${c.kind}:${c.nodeId ?? c.node?.id}`)).toEqual([`removeNode:${a.id}`, `upsertNode:${d.id}`]);
  });

  it("saves a new process without edits once; a second save has nothing to save", async () => {
    const { editor, bridge } = await openEditor();
    await editor.save();
    expect(bridge.calls.filter((c) => c.cmd === "save_process_version")).toHaveLength(1);
    expect(editor.data.flash?.text).toBe('"T" saved locally as v1.');
    expect(editor.isDirty).toBe(false);
    await editor.save();
    expect(editor.data.flash).toEqual({ kind: "info", text: NO_CHANGES_TO_SAVE });
    expect(bridge.calls.filter((c) => c.cmd === "save_process_version")).toHaveLength(1);
    editor.dispose();
  });

  it("labels every edge of a decision anchor, and only the one edge elsewhere", async () => {
    const { editor } = await openEditor();
    const d = editor.place("decision", { x: 400, y: 100 });
    const p = editor.place("process", { x: 100, y: 300 });
    const q = editor.place("process", { x: 400, y: 300 });
    editor.clickAnchor(d.id, "bottom");
    const first = editor.clickAnchor(p.id, "top")!;
    editor.clickAnchor(d.id, "bottom");
    const second = editor.clickAnchor(q.id, "top")!;
    editor.clickAnchor(p.id, "right");
    const plain = editor.clickAnchor(q.id, "left")!;
    editor.setEdgeLabel(second.id, "  Yes ");
    expect([first, second].map((e) => editor.data.edges.find((x) => x.id === e.id)?.label)).toEqual(["Yes", "Yes"]);
    editor.setEdgeLabel(plain.id, "No");
    editor.setEdgeLabel(first.id, "");
    expect(editor.data.edges.map((e) => e.label)).toEqual([undefined, undefined, "No"]);
  });
});

describe("process list beside the designer", () => {
  // Processes by id, archived ones dropped, drafts made on request.
  function shelf(titles: string[]) {
    const items = new Map(titles.map((title, i) => [`p${i + 1}`, { title, revision: 0 }]));
    const bridge = installRecordingBridge(({ cmd, args }) => {
      switch (cmd) {
        case "list_processes":
          return [...items].map(([id, p]) => ({ id, title: p.title, preview: "", updatedAt: id, publishedVersion: null, locked: false }));
        case "get_process_draft": {
          const id = args.id as string;
          return { id, title: items.get(id)!.title, revision: 0, snapshot: emptyBoard(), currentPublishedVersion: null };
        }
        case "archive_process":
          items.delete(args.id as string);
          return null;
        case "create_process_draft": {
          const id = `p${items.size + 10}`;
          items.set(id, { title: (args.input as any).title, revision: 0 });
          return { id };
        }
        case "apply_process_edits":
          return { revision: 1 };
        default:
          return null;
      }
    });
    return bridge;
  }

  it("sends the open draft before opening another, and deleting the last process makes New process", async () => {
    const bridge = shelf(["One"]);
    const editor = new BoardEditor();
    await editor.open("p1", false);
    editor.setTitle("One edited");
    await editor.deleteProcess({ ...editor.current!, locked: true });
    expect(editor.data.flash?.text).toBe("Enterprise-managed processes cannot be removed locally.");
    await editor.createNext();
    expect(bridge.calls.map((c) => c.cmd).filter((cmd) => cmd === "apply_process_edits" || cmd === "create_process_draft")).toEqual([
      "apply_process_edits",
      "create_process_draft",
    ]);
    for (const item of [...editor.data.processes]) await editor.deleteProcess(item);
    expect(editor.data.processes.map((p) => p.title)).toEqual(["New process"]);
    expect(editor.data.selectedId).toBe(editor.data.processes[0].id);
    editor.dispose();
  });
});
