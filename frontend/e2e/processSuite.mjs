// Browser tests of the process hub and the board designer, and of process
// runs, each half on a program of its own started with a new data folder: a
// person creates processes, places, moves, connects and labels nodes, edits
// them in the inspector, saves and reverts, while every edit reaches the real
// back end in batches; a published process asks for its typed start inputs
// before it starts; its runs are watched, steered and reported on in the run
// pane, their nodes answered by the fake provider.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { HeadlessBackend } from "./headlessBackend.mjs";
import { FakeProvider, finalResponseAnswer, heldAnswer, pausedAtStart, saveFakeEndpoint, toolCallAnswer } from "./fakeProvider.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A patch that adds the file at `path` with `text`.
const addFilePatch = (path, text) =>
  ["*** Begin Patch", `*** Add File: ${path}`, ...text.split("\n").map((line) => `+${line}`), "*** End Patch"].join("\n");
// Past the 250 ms debounce with room for the batch's round trip.
const SETTLE_MS = 700;

// A program on a new data folder, the fake provider and the app in a page
// whose clock the tests may stop; `body` gets them, and they go when it ends.
async function withProcessPage(h, body) {
  const backend = new HeadlessBackend();
  await backend.start(h.program);
  const provider = new FakeProvider();
  const baseUrl = await provider.start();
  const outside = mkdtempSync(join(tmpdir(), "morvane-e2e-process-outside-"));
  const { context, close } = await h.launchContext(backend);
  try {
    // The page's own clock, so that edits meant for one autosave window can be
    // made while it stands still however slow the machine is.
    await context.clock.install();
    const { page, rail } = await h.openApp(context);

    const hub = page.getByRole("region", { name: "Processes" });
    const designer = page.getByRole("region", { name: "Process design" });

    // Calls are read from the log by position, so each test sees only its own.
    const mark = () => backend.callLog.length;
    const calls = (since, cmd) => backend.callLog.slice(since).filter((c) => c.cmd === cmd).map((c) => c.args);
    await body({ backend, provider, baseUrl, outside, page, rail, hub, designer, mark, calls });
  } finally {
    await close();
    await backend.stop();
    await provider.stop();
    rmSync(outside, { recursive: true, force: true });
  }
}

/** Runs the process hub's and the board designer's tests; `h` carries the runner's helpers. */
export async function runProcessSuite(h) {
  const { test, assert, waitFor } = h;
  await withProcessPage(h, async ({ backend, page, rail, hub, designer, mark, calls }) => {
    const flash = designer.locator(".flash");
    const autosave = designer.getByTestId("autosave");
    const saveState = designer.getByTestId("save-state");
    const tools = designer.getByRole("toolbar", { name: "Board tools" });
    const inspector = designer.getByRole("region", { name: "Node inspector" });
    const canvas = designer.locator(".board-canvas");

    const batches = (since) => calls(since, "apply_process_edits").map((a) => a.request);
    const settled = async () => {
      await sleep(SETTLE_MS);
      await waitFor("the autosave to settle", async () => (await autosave.count()) === 0);
    };
    const draftOf = (id) => backend.send("get_process_draft", { id });
    // Runs `edits` with the page's clock stopped: they all fall inside one
    // debounce window, and the batch goes 250 ms after the clock resumes.
    const inOneWindow = async (edits) => {
      for (;;) {
        const now = await page.evaluate(() => Date.now());
        try {
          await page.clock.pauseAt(now + 100);
          break;
        } catch (error) {
          // The page's time passed `now + 100` on the way: try again from later.
          if (!String(error).includes("past")) throw error;
        }
      }
      try {
        await edits();
      } finally {
        await page.clock.resume();
      }
    };
    let processId = null;

    const stageAt = async (x, y) => {
      const box = await canvas.boundingBox();
      return { x: box.x + x, y: box.y + y };
    };
    const place = async (tool, x, y) => {
      await tools.getByRole("button", { name: tool, exact: true }).click();
      const at = await stageAt(x, y);
      await page.mouse.click(at.x, at.y);
    };
    const nodeEl = (id) => designer.locator(`.board-node[data-node-id="${id}"]`);
    const drag = async (id, moves) => {
      const box = await nodeEl(id).boundingBox();
      let x = box.x + box.width / 2;
      let y = box.y + box.height / 2;
      await page.mouse.move(x, y);
      await page.mouse.down();
      for (const [dx, dy] of moves) {
        x += dx;
        y += dy;
        await page.mouse.move(x, y, { steps: 3 });
      }
      await page.mouse.up();
    };
    const anchor = (id, side) => nodeEl(id).locator(`[data-anchor="${side}"]`);
    const connect = async (from, fromSide, to, toSide) => {
      await nodeEl(from).hover();
      await anchor(from, fromSide).click();
      await nodeEl(to).hover();
      await anchor(to, toSide).click();
    };
    const lastUpsert = (since, id) =>
      batches(since)
        .flatMap((b) => b.commands)
        .filter((c) => c.kind === "upsertNode" && c.node.id === id)
        .at(-1)?.node;
    const nodeBy = async (id) => (await draftOf(processId)).snapshot.nodes.find((n) => n.id === id);

    await test("process hub: an empty library offers its first process, New creates New process and New process 2", async () => {
      await rail.getByRole("button", { name: "Processes", exact: true }).click();
      await hub.getByText("No processes are available yet.", { exact: true }).waitFor();
      await hub.getByRole("button", { name: "Create first process", exact: true }).waitFor();
      const since = mark();
      await hub.getByRole("button", { name: "New", exact: true }).click();
      await designer.waitFor();
      await flash.getByText('"New process" created.', { exact: true }).waitFor();
      const [created] = calls(since, "create_process_draft");
      assert(created?.input?.title === "New process", `created: ${JSON.stringify(created)}`);
      const placed = created.input.snapshot.nodes.map((n) => [n.id, n.x, n.y]);
      assert(
        JSON.stringify(placed) === JSON.stringify([["terminal-start", 80, 40], ["terminal-stop", 80, 500]]),
        `the new board is ${JSON.stringify(placed)}`,
      );
      await designer.getByRole("button", { name: "Back to process hub" }).click();
      await hub.getByRole("button", { name: "New", exact: true }).click();
      await flash.getByText('"New process 2" created.', { exact: true }).waitFor();
      await designer.getByRole("button", { name: "Back to process hub" }).click();
      const card = hub.getByRole("article", { name: "New process 2" });
      await card.getByText("Draft only", { exact: true }).waitFor();
    });

    await test("process hub: Remove process asks first and archives the process", async () => {
      const card = hub.getByRole("article", { name: "New process 2" });
      await card.getByRole("button", { name: "Open process actions" }).click();
      await card.getByRole("menuitem", { name: "Remove process" }).click();
      const dialog = page.getByRole("alertdialog", { name: "Remove process?" });
      await dialog.getByText('Remove "New process 2"? This cannot be undone.', { exact: true }).waitFor();
      await dialog.getByRole("button", { name: "Remove process", exact: true }).click();
      await card.waitFor({ state: "detached" });
      const list = await backend.send("list_processes", {});
      assert(list.map((p) => p.title).join() === "New process", `listed: ${JSON.stringify(list.map((p) => p.title))}`);
      processId = list[0].id;
      await hub.getByRole("article", { name: "New process" }).getByRole("button", { name: "Edit", exact: true }).click();
      await designer.waitFor();
      await saveState.getByText("Draft only", { exact: true }).waitFor();
    });

    let a = null;
    let b = null;
    await test("process designer: a placed node is sent once, 250 ms later, snapped and keyed", async () => {
      const since = mark();
      await place("Process", 403, 304);
      await waitFor("the first batch", async () => batches(since).length === 1);
      await settled();
      const sent = batches(since);
      assert(sent.length === 1, `${sent.length} batches`);
      const [command] = sent[0].commands;
      assert(sent[0].commands.length === 1 && command.kind === "upsertNode", `commands: ${JSON.stringify(sent[0].commands)}`);
      const { id, type, label, x, y } = command.node;
      assert(type === "process" && label === "Process" && x === 330 && y === 270, `node: ${JSON.stringify(command.node)}`);
      const revision = (await draftOf(processId)).revision - 1;
      assert(sent[0].idempotencyKey === `${processId}:${revision}:1:0`, `key ${sent[0].idempotencyKey}`);
      a = id;
    });

    await test("process designer: a new node dragged twice is one upsert at its last place; a saved node's drag is its last move", async () => {
      let since = mark();
      let id = null;
      await inOneWindow(async () => {
        await place("Process", 600, 153);
        await page.waitForFunction(() => document.querySelectorAll(".board-node").length === 4);
        id = await designer.locator(".board-node").nth(3).getAttribute("data-node-id");
        await drag(id, [[40, 0]]);
        await drag(id, [[40, 0]]);
      });
      await settled();
      let sent = batches(since);
      assert(sent.length === 1 && sent[0].commands.length === 1, `batches: ${JSON.stringify(sent)}`);
      const node = sent[0].commands[0].node;
      assert(sent[0].commands[0].kind === "upsertNode" && node.x === 610 && node.y === 120, `sent ${JSON.stringify(sent[0].commands)}`);
      b = id;
      since = mark();
      await inOneWindow(() => drag(a, [[0, 20], [0, 20], [0, 10]]));
      await settled();
      sent = batches(since);
      assert(
        sent.length === 1 && JSON.stringify(sent[0].commands) === JSON.stringify([{ kind: "moveNode", nodeId: a, x: 330, y: 320 }]),
        `batches: ${JSON.stringify(sent)}`,
      );
    });

    await test("process designer: removing a node still queued as new sends only its removal", async () => {
      const since = mark();
      await inOneWindow(async () => {
        await place("Process", 560, 452);
        await page.waitForFunction(() => document.querySelectorAll(".board-node").length === 5);
        await page.keyboard.press("Delete");
      });
      await settled();
      const sent = batches(since);
      assert(sent.length === 1 && sent[0].commands.length === 1 && sent[0].commands[0].kind === "removeNode", `batches: ${JSON.stringify(sent)}`);
    });

    await test("process designer: a revision conflict is resent once from the current revision", async () => {
      const before = await draftOf(processId);
      await backend.send("apply_process_edits", {
        request: { processId, baseRevision: before.revision, idempotencyKey: "outside-edit-1", commands: [{ kind: "setTitle", title: "New process" }] },
      });
      const since = mark();
      await inOneWindow(() => drag(a, [[0, 20]]));
      await settled();
      const sent = batches(since);
      assert(sent.length === 2, `batches: ${JSON.stringify(sent.map((s) => s.idempotencyKey))}`);
      assert(sent[0].idempotencyKey.endsWith(":0") && sent[1].idempotencyKey.endsWith(":1"), `keys ${sent.map((s) => s.idempotencyKey)}`);
      assert(sent[1].baseRevision === before.revision + 1, `resent from ${sent[1].baseRevision}`);
      assert(calls(since, "get_process_draft").length >= 1, "the revision was not read again");
      assert((await nodeBy(a)).y === 340, `the draft holds ${JSON.stringify(await nodeBy(a))}`);
    });

    await test("process designer: a refused batch shows the autosave failure and goes again with the next edit", async () => {
      const injected = "Draft storage is busy (injected by the test).";
      backend.failures.set("apply_process_edits", { code: "internal.error", message: injected, retryable: false, correlationId: "e2e", details: null });
      let since = mark();
      try {
        await inOneWindow(() => drag(b, [[0, 30]]));
        await autosave.getByText(`Autosave failed. Your local edits are still pending: ${injected}`, { exact: true }).waitFor();
        assert(batches(since).length === 1, "a refused batch was retried");
      } finally {
        backend.failures.delete("apply_process_edits");
      }
      since = mark();
      await inOneWindow(() => drag(a, [[20, 0]]));
      await settled();
      const sent = batches(since);
      const kinds = sent.flatMap((s) => s.commands.map((c) => `${c.kind}:${c.nodeId}`));
      assert(sent.length === 1 && kinds.includes(`moveNode:${b}`) && kinds.includes(`moveNode:${a}`), `batches: ${JSON.stringify(sent)}`);
      assert((await nodeBy(b)).y === 150, `the draft holds ${JSON.stringify(await nodeBy(b))}`);
    });

    let c = null;
    await test("process designer: connecting A to B is accepted, B to A is not offered, a cycle is refused on Save", async () => {
      let since = mark();
      await tools.getByRole("button", { name: "Connect", exact: true }).click();
      await connect(a, "bottom", b, "top");
      await settled();
      const edge = batches(since).flatMap((s) => s.commands).find((cmd) => cmd.kind === "upsertEdge");
      assert(edge?.edge.from === a && edge.edge.to === b, `edge: ${JSON.stringify(edge)}`);
      since = mark();
      await nodeEl(b).hover();
      await anchor(b, "right").click();
      await nodeEl(a).hover();
      assert((await nodeEl(a).locator("[data-anchor]").count()) === 0, "B to A is offered");
      await page.keyboard.press("Escape");
      await sleep(SETTLE_MS);
      assert(batches(since).length === 0, "a refused connection was sent");
      await place("Process", 700, 452);
      await page.waitForFunction(() => document.querySelectorAll(".board-node").length === 5);
      c = await designer.locator(".board-node").nth(4).getAttribute("data-node-id");
      await tools.getByRole("button", { name: "Connect", exact: true }).click();
      await connect(b, "bottom", c, "top");
      await connect(c, "left", a, "right");
      await settled();
      await designer.getByRole("button", { name: "Save", exact: true }).click();
      await flash.getByText("Process contains a cycle without a decision-controlled exit").waitFor();
    });

    let version = null;
    await test("process designer: Save keeps a version, a second Save has nothing to save, a move is undone by Revert", async () => {
      await page.keyboard.press("Escape");
      await nodeEl(c).click();
      await page.keyboard.press("Delete");
      await designer.getByRole("button", { name: "Save", exact: true }).click();
      await flash.getByText(/^"New process" saved locally as .+\.$/).waitFor();
      version = (await backend.send("list_processes", {}))[0].publishedVersion;
      assert(version, "no version was saved");
      await flash.getByText(`"New process" saved locally as ${version}.`, { exact: true }).waitFor();
      await saveState.getByText(`Saved locally ${version}`, { exact: true }).waitFor();
      await designer.getByRole("button", { name: "Save", exact: true }).click();
      await flash.getByText("No draft changes to save.", { exact: true }).waitFor();
      const saved = await nodeBy(a);
      await drag(a, [[0, 60]]);
      await saveState.getByText("Draft changes", { exact: true }).waitFor();
      await designer.getByRole("button", { name: "Revert changes", exact: true }).click();
      await flash.getByText(`Draft reverted to saved version ${version}.`, { exact: true }).waitFor();
      await settled();
      const back = await nodeBy(a);
      assert(back.x === saved.x && back.y === saved.y, `A is at ${back.x},${back.y}, saved at ${saved.x},${saved.y}`);
      const style = await nodeEl(a).getAttribute("style");
      assert(style.includes(`top: ${saved.y}px`), `A is drawn at ${style}`);
    });

    let d = null;
    await test("process inspector: an object output switched to text loses its children; a decision reads A's output until A is deleted", async () => {
      await nodeEl(a).click();
      await inspector.getByRole("textbox", { name: "Label", exact: true }).fill("A");
      await inspector.getByRole("button", { name: "Add output" }).click();
      const row = inspector.locator(".field-row").first();
      await row.getByRole("textbox", { name: "Field name" }).fill("Result");
      await row.getByRole("combobox", { name: "Field type" }).selectOption("object");
      await inspector.getByRole("button", { name: "Add child field" }).click();
      await inspector.locator(".field-row").nth(1).waitFor();
      let since = mark();
      await row.getByRole("combobox", { name: "Field type" }).selectOption("text");
      await settled();
      const output = lastUpsert(since, a)?.processSettings?.outputs?.[0];
      assert(output?.name === "Result" && output.dataType === "text" && Array.isArray(output.children) && output.children.length === 0, `output: ${JSON.stringify(output)}`);

      await place("Decision", 722, 302);
      await page.waitForFunction(() => document.querySelectorAll(".board-node").length === 5);
      d = await designer.locator(".board-node").nth(4).getAttribute("data-node-id");
      since = mark();
      await inspector.getByRole("button", { name: "Add input" }).click();
      await inspector.getByRole("combobox", { name: "Input source" }).selectOption({ label: "A -> Result" });
      await inspector.getByRole("switch", { name: "Human Approval Gate" }).check();
      await inspector.getByText("This condition requires manual approval before the process can continue.", { exact: true }).waitFor();
      await settled();
      const ref = lastUpsert(since, d)?.decisionSettings?.inputs?.[0];
      assert(ref?.sourceNodeId === a && ref.sourceOutputId === output.id, `reference: ${JSON.stringify(ref)}`);

      since = mark();
      await nodeEl(a).click();
      await page.keyboard.press("Delete");
      await settled();
      const commands = batches(since).flatMap((s) => s.commands);
      assert(commands.some((cmd) => cmd.kind === "removeNode" && cmd.nodeId === a), `commands: ${JSON.stringify(commands)}`);
      const decision = lastUpsert(since, d);
      assert(decision && decision.decisionSettings.inputs.length === 0, `decision: ${JSON.stringify(decision)}`);
    });

    await test("process designer: an edge label on a decision's anchor labels every edge through it", async () => {
      await tools.getByRole("button", { name: "Connect", exact: true }).click();
      await connect(d, "bottom", b, "left");
      await connect(d, "bottom", "terminal-stop", "right");
      await page.keyboard.press("Escape");
      await settled();
      const since = mark();
      const edgeId = (await draftOf(processId)).snapshot.edges.find((e) => e.from === d && e.to === b).id;
      // A point of the edge that nothing covers.
      const point = await page.evaluate((id) => {
        const path = document.querySelector(`path.edge-hit[data-edge-id="${id}"]`);
        const m = path.getScreenCTM();
        for (let t = 0.05; t < 1; t += 0.05) {
          const at = path.getPointAtLength(path.getTotalLength() * t);
          const x = at.x * m.a + m.e;
          const y = at.y * m.d + m.f;
          if (document.elementFromPoint(x, y) === path) return { x, y };
        }
        return null;
      }, edgeId);
      assert(point, "the edge is covered everywhere");
      await page.mouse.dblclick(point.x, point.y);
      const dialog = page.getByRole("dialog", { name: "Edge Label" });
      await dialog.getByText("Use labels like Yes, No, True, or False.", { exact: true }).waitFor();
      await dialog.getByPlaceholder("e.g. Yes, No, True, False").fill("Yes");
      await dialog.getByRole("button", { name: "Save", exact: true }).click();
      await designer.locator(`[data-branch="${d}:bottom"]`).getByText("Yes", { exact: true }).waitFor();
      await settled();
      const labelled = batches(since).flatMap((s) => s.commands).filter((cmd) => cmd.kind === "upsertEdge" && cmd.edge.label === "Yes");
      assert(labelled.length === 2, `labelled: ${JSON.stringify(labelled)}`);
    });

    await test("process designer: leaving right after an edit flushes it, and reopening shows it", async () => {
      await drag(b, [[0, 40]]);
      await designer.getByRole("button", { name: "Back to process hub" }).click();
      await hub.getByRole("article", { name: "New process" }).getByRole("button", { name: "Edit", exact: true }).click();
      await designer.waitFor();
      await waitFor("B at its new place", async () => ((await nodeEl(b).getAttribute("style")) ?? "").includes("top: 190px"));
      assert((await nodeBy(b)).y === 190, `the draft holds ${JSON.stringify(await nodeBy(b))}`);
    });

    await test("process designer: by keyboard alone a node is placed from the tool bar, moved and its inspector opened", async () => {
      // Pointer events on the page count as a failure of this test.
      await page.evaluate(() => {
        window.__pointerEvents = 0;
        for (const type of ["pointerdown", "mousedown", "click"]) {
          window.addEventListener(type, (event) => {
            if (event.isTrusted && event.detail !== 0) window.__pointerEvents += 1;
          }, true);
        }
      });
      await page.keyboard.press("Escape");
      const before = (await draftOf(processId)).snapshot.nodes.map((n) => n.id);
      const since = mark();
      await tools.getByRole("button", { name: "Decision", exact: true }).focus();
      await page.keyboard.press("Enter");
      await waitFor("the placed node", async () => (await designer.locator(".board-node").count()) === before.length + 1);
      const placedId = await page.evaluate(() => document.activeElement?.getAttribute("data-node-id"));
      assert(placedId && !before.includes(placedId), `the focus is on ${placedId}`);
      const start = await nodeEl(placedId).getAttribute("style");
      for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowRight");
      await page.keyboard.press("ArrowDown");
      await waitFor("the moved node", async () => (await nodeEl(placedId).getAttribute("style")) !== start);
      await settled();
      const placed = lastUpsert(since, placedId);
      assert(placed && placed.type === "decision", `sent ${JSON.stringify(placed)}`);
      await page.keyboard.press("Escape");
      await inspector.waitFor({ state: "hidden" }).catch(() => undefined);
      await nodeEl(placedId).focus();
      await page.keyboard.press("Enter");
      await inspector.waitFor();
      // Tab reaches the nodes on the board as well.
      await nodeEl("terminal-start").focus();
      await page.keyboard.press("Tab");
      const next = await page.evaluate(() => document.activeElement?.className ?? "");
      assert(next.includes("board-node"), `Tab from a node went to ${next}`);
      assert((await page.evaluate(() => window.__pointerEvents)) === 0, "a pointer event reached the page");
      await page.keyboard.press("Escape");
      await nodeEl(placedId).focus();
      await page.keyboard.press("Delete");
      await waitFor("the node's removal", async () => (await nodeEl(placedId).count()) === 0);
      await settled();
    });

    await test("process designer: selecting a node leaves the tool bar where it was", async () => {
      const box = await tools.boundingBox();
      await nodeEl("terminal-stop").click();
      const after = await tools.boundingBox();
      assert(Math.abs(box.x - after.x) < 1 && Math.abs(box.width - after.width) < 1, `the tool bar moved from ${JSON.stringify(box)} to ${JSON.stringify(after)}`);
      await page.keyboard.press("Escape");
    });
  });
}

/** Runs the tests of started runs, their pane and their reports, beside the designer's. */
export async function runProcessRunSuite(h) {
  const { test, assert, waitFor } = h;
  await withProcessPage(h, async ({ backend, provider, baseUrl, outside, page, rail, hub, designer, mark, calls }) => {
    await test("process hub: Start asks for typed start inputs and sends them keyed by field id", async () => {
      const field = (id, name, dataType, isArray, required) => ({ id, name, dataType, isArray, required, description: "", children: [] });
      const inputs = [field("in-amount", "Amount", "number", false, true), field("in-tags", "Tags", "text", true, true), field("in-note", "Note", "text", false, false)];
      const snapshot = {
        nodes: [
          { id: "terminal-start", type: "terminal", label: "Start", x: 80, y: 40, startSettings: { inputs } },
          { id: "terminal-stop", type: "terminal", label: "Stop", x: 80, y: 500 },
        ],
        edges: [{ id: "e-1", from: "terminal-start", to: "terminal-stop", fromAnchor: "bottom", toAnchor: "top" }],
      };
      const draft = await backend.send("create_process_draft", { input: { title: "T", snapshot } });
      await backend.send("save_process_version", { id: draft.processId ?? draft.id });
      if (await designer.isVisible()) await designer.getByRole("button", { name: "Back to process hub" }).click();
      await rail.getByRole("button", { name: "Processes", exact: true }).click();
      await rail.getByRole("button", { name: "Processes", exact: true }).click();
      const card = hub.getByRole("article", { name: "T", exact: true });
      const since = mark();
      await card.getByRole("button", { name: "Start T", exact: true }).click();
      const dialog = page.getByRole("dialog", { name: "Start T" });
      await dialog.waitFor();
      const fieldOf = (id) => dialog.locator(`[data-field-id="${id}"]`);
      await dialog.getByRole("button", { name: "Start", exact: true }).click();
      await fieldOf("in-amount").getByText("Required.", { exact: true }).waitFor();
      await fieldOf("in-tags").locator("textarea").fill('{"a": 1}');
      await fieldOf("in-amount").locator("input").fill("12");
      await dialog.getByRole("button", { name: "Start", exact: true }).click();
      await fieldOf("in-tags").getByText("Must be a JSON array.", { exact: true }).waitFor();
      assert(calls(since, "start_detached_process_run").length === 0, "a start was sent with invalid inputs");
      await fieldOf("in-tags").locator("textarea").fill('["x"]');
      await dialog.getByRole("button", { name: "Start", exact: true }).click();
      await dialog.waitFor({ state: "detached" });
      const [sent] = calls(since, "start_detached_process_run");
      assert(
        JSON.stringify(sent?.input?.startInputValues) === JSON.stringify({ "in-amount": 12, "in-tags": ["x"] }),
        `sent ${JSON.stringify(sent)}`,
      );
      assert(typeof sent.input.processVersion === "string" && /^[0-9a-f]{7}$/.test(sent.input.processVersion), `version ${sent.input.processVersion}`);
    });

    // The run pane of the run just started, with the run's state as the back end has it.
    const pane = page.getByRole("region", { name: "Process run" });
    const badge = (nodeId, label) => pane.locator(`.board-node[data-node-id="${nodeId}"] .runtime-badge[title="${label}"]`);
    const paneButton = (name) => pane.getByRole("button", { name, exact: true });
    // The back end's refusals as readable errors.
    const ask = (cmd, args) =>
      backend.send(cmd, args).catch((failure) => {
        throw new Error(`${cmd}: ${JSON.stringify(failure)}`);
      });
    const runState = (runId) => ask("get_process_run_state", { runId });
    const publish = async (title, nodes, edges) => {
      const snapshot = {
        nodes: [
          { id: "terminal-start", type: "terminal", label: "Start", x: 80, y: 40 },
          ...nodes,
          { id: "terminal-stop", type: "terminal", label: "Stop", x: 80, y: 500 },
        ],
        edges,
      };
      const draft = await ask("create_process_draft", { input: { title, snapshot } });
      await ask("save_process_version", { id: draft.processId ?? draft.id });
    };
    const edgeOf = (id, from, to, label, fromAnchor = "bottom") => ({ id, from, to, fromAnchor, toAnchor: "top", ...(label ? { label } : {}) });
    const stepNode = (id, label, outputs = []) => ({
      id,
      type: "process",
      label,
      x: 80,
      y: 240,
      processSettings: { description: `Do ${label}`, outputs, mcpConfig: { mode: "blacklist", items: [] }, a2aConfig: { mode: "blacklist", items: [] } },
    });
    const historyEntry = (title) => hub.locator(".run-item").filter({ has: page.locator(".run-title", { hasText: new RegExp(`^${title}$`) }) }).first();
    const showHub = async () => {
      await rail.getByRole("button", { name: "Processes", exact: true }).click();
      await hub.waitFor();
      await hub.getByRole("button", { name: "Refresh", exact: true }).click();
    };
    // Starts the process from its card; answers the new run's id once its pane shows.
    const startFromHub = async (title) => {
      await showHub();
      const since = mark();
      await hub.getByRole("article", { name: title, exact: true }).getByRole("button", { name: `Start ${title}`, exact: true }).click();
      await pane.waitFor();
      await waitFor("the start's answer", async () => backend.callLog.slice(since).some((c) => c.cmd === "start_detached_process_run"));
      const runs = (await ask("list_process_runs", {})).filter((r) => r.processTitle === title);
      const newest = runs.sort((x, y) => y.startedAt.localeCompare(x.startedAt))[0];
      return newest.runId ?? newest.id;
    };
    const saveEndpoint = () => saveFakeEndpoint(ask, baseUrl, "fake-model");

    await test("process run: the started run's pane shows both terminals completed, Report and no Cancel", async () => {
      await pane.waitFor();
      await badge("terminal-start", "Start completed").waitFor();
      await badge("terminal-stop", "Stop completed").waitFor();
      await paneButton("Report").waitFor();
      assert((await paneButton("Cancel").count()) === 0, "a completed run offers Cancel");
    });

    const report = page.getByRole("dialog", { name: "Run Report" });
    const tile = (label) => report.locator(`[data-tile="${label}"] dd`);
    await test("process run: the Run Report of a Start to Stop run has no steps and no token usage", async () => {
      await paneButton("Report").click();
      await report.waitFor();
      assert((await tile("Steps Recorded").innerText()) === "0", `steps: ${await tile("Steps Recorded").innerText()}`);
      assert((await tile("Status").innerText()) === "Completed", `status: ${await tile("Status").innerText()}`);
      await report.getByText("No model token usage was recorded for this run.", { exact: true }).waitFor();
      await report.getByRole("button", { name: "Close", exact: true }).click();
      await report.waitFor({ state: "detached" });
    });

    await test("process hub: the history's Report shows Loading... and then the run's report", async () => {
      await paneButton("Process Hub").click();
      await hub.getByRole("button", { name: "Process History", exact: true }).click();
      const entry = historyEntry("T");
      const release = backend.hold("get_process_run_state");
      try {
        await entry.getByRole("button", { name: "Report", exact: true }).click();
        await entry.getByRole("button", { name: "Loading...", exact: true }).waitFor();
      } finally {
        release();
      }
      await report.waitFor();
      assert((await tile("Steps Recorded").innerText()) === "0", "the hub's report differs");
      await report.getByText("No model token usage was recorded for this run.", { exact: true }).waitFor();
      await report.getByRole("button", { name: "Close", exact: true }).click();
      await report.waitFor({ state: "detached" });
    });

    await test("process run: the start inputs a run was given show in its pane and its report", async () => {
      const fruit = { id: "in-fruit", name: "Fruit", dataType: "text", isArray: false, required: true, description: "", children: [] };
      const snapshot = {
        nodes: [
          { id: "terminal-start", type: "terminal", label: "Start", x: 80, y: 40, startSettings: { inputs: [fruit] } },
          { id: "terminal-stop", type: "terminal", label: "Stop", x: 80, y: 500 },
        ],
        edges: [{ id: "e-1", from: "terminal-start", to: "terminal-stop", fromAnchor: "bottom", toAnchor: "top" }],
      };
      const draft = await ask("create_process_draft", { input: { title: "Fruits", snapshot } });
      await ask("save_process_version", { id: draft.processId ?? draft.id });
      await showHub();
      await hub.getByRole("article", { name: "Fruits", exact: true }).getByRole("button", { name: "Start Fruits", exact: true }).click();
      const dialog = page.getByRole("dialog", { name: "Start Fruits" });
      await dialog.locator('[data-field-id="in-fruit"] input').fill("apples");
      await dialog.getByRole("button", { name: "Start", exact: true }).click();
      await pane.getByTestId("run-start-inputs").getByText("Fruit: apples").waitFor();
      await paneButton("Report").click();
      await report.getByRole("region", { name: "Start inputs" }).getByText("apples", { exact: true }).waitFor();
      await report.getByRole("button", { name: "Close", exact: true }).click();
      await report.waitFor({ state: "detached" });
    });

    await test("process run: a manual gate opens Decision Review by itself; Yes with a note resolves it and the run completes", async () => {
      await publish("G", [{ id: "gate", type: "decision", label: "Gate", x: 80, y: 240, decisionSettings: { description: "Ship it?", humanApproval: true } }], [
        edgeOf("e-1", "terminal-start", "gate"),
        edgeOf("e-yes", "gate", "terminal-stop", "Yes"),
        edgeOf("e-no", "gate", "terminal-stop", "No", "right"),
      ]);
      const runId = await startFromHub("G");
      const review = page.getByRole("dialog", { name: "Decision Review" });
      await review.getByText("A process decision is waiting for human approval.", { exact: true }).waitFor();
      await badge("gate", "Waiting for manual decision at Gate").waitFor();
      await paneButton("Cancel").waitFor();
      const options = review.locator(".option");
      assert((await options.count()) === 2, `${await options.count()} options`);
      const yes = options.filter({ hasText: "Yes" });
      const labels = (await options.allInnerTexts()).map((t) => t.trim());
      assert(JSON.stringify(labels) === JSON.stringify(["Yes", "No"]), `the options read ${JSON.stringify(labels)}`);
      await review.getByPlaceholder("Optional note...").fill("go");
      await h.shot(page, "process-decision-review.png");
      const since = mark();
      await yes.click();
      await review.waitFor({ state: "detached" });
      const [sent] = calls(since, "resolve_manual_gate");
      assert(
        JSON.stringify(sent) === JSON.stringify({ input: { runId, gateNodeId: "gate", selectedEdgeId: "e-yes", note: "go" } }),
        `sent ${JSON.stringify(sent)}`,
      );
      await badge("terminal-start", "Start completed").waitFor();
      await badge("terminal-stop", "Stop completed").waitFor();
      await paneButton("Report").waitFor();
      assert((await paneButton("Cancel").count()) === 0, "a completed run offers Cancel");
    });

    await test("process run: a node's write waits in the approval dialog; Reject fails the run and the node", async () => {
      await saveEndpoint();
      await publish("W", [stepNode("step", "Step")], [edgeOf("e-1", "terminal-start", "step"), edgeOf("e-2", "step", "terminal-stop")]);
      provider.clear();
      const written = join(outside, "proc.md");
      provider.enqueue(toolCallAnswer("internal.workspace.apply_patch", { patch: addFilePatch(written, "Step notes") }));
      const runId = await startFromHub("W");
      await waitFor("the approval", async () => (await runState(runId)).pendingCapabilityApproval !== null);
      // Named by the tool's name, and a file is a file.
      const dialog = page.getByRole("dialog", { name: "Apply patch", exact: true });
      await dialog.getByText("This process node is waiting for capability approval.", { exact: true }).waitFor();
      await dialog.getByText(`Apply patch asks to write the file '${written}'.`, { exact: true }).waitFor();
      const dialogText = await dialog.innerText();
      assert(!dialogText.includes("internal.workspace.apply_patch"), `the dialog shows the tool's id:\n${dialogText}`);
      await dialog.getByRole("button", { name: "Approve and Continue", exact: true }).waitFor();
      await badge("step", "Waiting for approval at Step").waitFor();
      const since = mark();
      await dialog.getByRole("button", { name: "Reject", exact: true }).click();
      await dialog.waitFor({ state: "detached" });
      await badge("step", "Step failed").waitFor();
      assert(calls(since, "reject_process_pending_write").length === 1, "the rejection was not sent");
      assert((await runState(runId)).run.status === "failed", "the run did not fail");
    });

    let reviewRunId = null;
    await test("process run: a run cut off by a crash reads Review is paused; Continue takes Review on to the end", async () => {
      const result = { id: "o-result", name: "Result", dataType: "text", isArray: false, required: true, description: "", children: [] };
      await publish("R", [stepNode("review", "Review", [result])], [edgeOf("e-1", "terminal-start", "review"), edgeOf("e-2", "review", "terminal-stop")]);
      provider.clear();
      provider.enqueue(heldAnswer());
      reviewRunId = await startFromHub("R");
      await badge("review", "Review is running").waitFor();
      await waitFor("the held model call", async () => provider.held.length === 1);
      await backend.kill();
      await backend.start(h.program);
      // The key lived in the ended program's memory.
      await saveEndpoint();
      await page.reload();
      await rail.waitFor();
      await showHub();
      await hub.getByRole("button", { name: "Process History", exact: true }).click();
      await historyEntry("R").getByRole("button", { name: "Open", exact: true }).click();
      await badge("review", "Review is paused").waitFor();
      provider.releaseHeld();
      provider.clear();
      provider.enqueue(pausedAtStart(finalResponseAnswer({ Result: "fine" })));
      await paneButton("Continue").click();
      await badge("review", "Review is running").waitFor();
      await waitFor("the paused answer", async () => provider.paused.length === 1);
      provider.resumePaused();
      await badge("terminal-stop", "Stop completed").waitFor();
      await badge("review", "Review completed").waitFor();
    });

    await test("process run: the step trace shows Review's one attempt, continued, and labels its output by the field's name", async () => {
      await pane.locator('.board-node[data-node-id="review"]').click();
      const trace = pane.getByRole("complementary", { name: "Step Trace" });
      await trace.getByText("process / Review", { exact: true }).waitFor();
      const attempts = trace.locator(".attempt");
      const expected = JSON.stringify(["Attempt 1 / Completed"]);
      let heads = [];
      await waitFor("the attempt", async () => JSON.stringify((heads = await attempts.locator("> h4").allInnerTexts())) === expected).catch(() => {
        throw new Error(`attempts: ${JSON.stringify(heads)}`);
      });
      const row = attempts.first().locator(".row");
      assert((await row.locator("dt").innerText()) === "Result" && (await row.locator("dd").innerText()) === "fine", `row: ${await row.innerText()}`);
      await h.shot(page, "process-run.png");
    });

    await test("process run: the report of a run with model calls shows its tokens and the five counts in order", async () => {
      const state = await runState(reviewRunId);
      const keys = ["nonCacheInputTokens", "cacheReadTokens", "cacheWriteTokens", "outputTokens", "reasoningTokens"];
      const total = state.nodeRuns.reduce((sum, n) => sum + keys.reduce((s, k) => s + n.usage[k], 0), 0);
      assert(total > 0, `no usage recorded: ${JSON.stringify(state.nodeRuns.map((n) => n.usage))}`);
      await paneButton("Report").click();
      await report.waitFor();
      const usage = report.getByRole("region", { name: "Token Usage" });
      await usage.getByText(`${total.toLocaleString("en-US")} tokens`, { exact: true }).waitFor();
      const labels = await usage.locator("dt").allInnerTexts();
      assert(
        JSON.stringify(labels) === JSON.stringify(["Non-cache input", "Cache read", "Cache write", "Output", "Reasoning"]),
        `counts: ${JSON.stringify(labels)}`,
      );
      assert((await tile("Steps Recorded").innerText()) === "1", `steps: ${await tile("Steps Recorded").innerText()}`);
      await h.shot(page, "process-run-report.png");
      await report.getByRole("button", { name: "Close", exact: true }).click();
    });

    await test("process run: a run of an older version offers Restart Latest, which runs the newest version", async () => {
      const snapshot = {
        nodes: [
          { id: "terminal-start", type: "terminal", label: "Start", x: 80, y: 40 },
          { id: "terminal-stop", type: "terminal", label: "Stop", x: 80, y: 500 },
        ],
        edges: [edgeOf("e-1", "terminal-start", "terminal-stop")],
      };
      const draft = await ask("create_process_draft", { input: { title: "L", snapshot } });
      const id = draft.processId ?? draft.id;
      await ask("save_process_version", { id });
      const first = await startFromHub("L");
      await paneButton("Report").waitFor();
      assert((await paneButton("Restart Latest").count()) === 0, "the newest version's run offers Restart Latest");
      await ask("apply_process_edits", {
        request: { processId: id, baseRevision: 0, idempotencyKey: "move-stop", commands: [{ kind: "moveNode", nodeId: "terminal-stop", x: 240, y: 500 }] },
      });
      const newest = (await ask("save_process_version", { id })).version;
      await showHub();
      await hub.getByRole("button", { name: "Process History", exact: true }).click();
      await historyEntry("L").getByRole("button", { name: "Open", exact: true }).click();
      await paneButton("Restart Latest").waitFor();
      const since = mark();
      await paneButton("Restart Latest").click();
      await waitFor("the restart's call", async () => backend.callLog.slice(since).some((c) => c.cmd === "restart_process_run_from_latest"));
      // The call is logged when sent: the new run is listed once it is answered.
      const runsOfL = async () => (await ask("list_process_runs", {})).filter((r) => r.processTitle === "L");
      await waitFor("the restarted run", async () => (await runsOfL()).length >= 2);
      const runs = await runsOfL();
      assert(runs.length === 2, `${runs.length} runs of L`);
      const restarted = runs.find((r) => (r.runId ?? r.id) !== first);
      assert(restarted.processVersion === newest, `restarted on ${restarted.processVersion}, newest ${newest}`);
    });

    await test("process run: Cancel during a step's model call ends the run with no error banner", async () => {
      await publish("C", [stepNode("work", "Work")], [edgeOf("e-1", "terminal-start", "work"), edgeOf("e-2", "work", "terminal-stop")]);
      provider.clear();
      provider.enqueue(heldAnswer());
      const runId = await startFromHub("C");
      await badge("work", "Work is running").waitFor();
      await waitFor("the held model call", async () => provider.held.length === 1);
      await paneButton("Cancel").click();
      await waitFor("the cancelled run", async () => (await runState(runId)).run.status === "cancelled");
      provider.releaseHeld();
      await waitFor("the cut call's end", async () => (await runState(runId)).nodeRuns.every((n) => n.status !== "running"));
      await sleep(1500);
      const banner = page.locator(".error-banner");
      assert((await banner.count()) === 0, `error banner after Cancel: ${await banner.allInnerTexts()}`);
      assert((await runState(runId)).run.status === "cancelled", "the run's end changed after Cancel");
      assert((await paneButton("Cancel").count()) === 0, "a cancelled run still offers Cancel");
    });
  });
}
