// Browser tests of the delegation run panel on a program started with a new
// data folder: a chat run answered by the fake provider, and a process run,
// get delegation plans made through the program's own delegation commands
// (no runner is started), which the panel shows as a live tree of tasks that
// a person steers one at a time.
import { HeadlessBackend } from "./headlessBackend.mjs";
import { FakeProvider, saveFakeEndpoint, textAnswer } from "./fakeProvider.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Runs the delegation panel tests; `h` carries the runner's helpers. */
export async function runDelegationSuite(h) {
  const { test, assert, waitFor, launchContext } = h;
  const backend = new HeadlessBackend();
  await backend.start(h.program);
  const provider = new FakeProvider();
  const baseUrl = await provider.start();
  const { context, close } = await launchContext(backend);
  // Every plan the back end announced, in order.
  const announced = [];
  backend.onEvent((event, payload) => {
    if (event === "delegation-changed") announced.push(payload?.planId);
  });
  try {
    const { page, rail } = await h.openApp(context);
    const ask = (cmd, args) =>
      backend.send(cmd, args).catch((failure) => {
        throw new Error(`${cmd}: ${JSON.stringify(failure)}`);
      });
    const same = (actual, expected, what) =>
      assert(JSON.stringify(actual) === JSON.stringify(expected), `${what}: ${JSON.stringify(actual)}`);
    const mark = () => backend.callLog.length;
    const calls = (since, cmd) => backend.callLog.slice(since).filter((c) => c.cmd === cmd).map((c) => c.args);
    const lookupSent = (lookup) => async () =>
      backend.callLog.some((c) => c.cmd === "get_delegation_plan_for_run" && JSON.stringify(c.args) === JSON.stringify({ lookup }));

    const newTask = (objective, extra = {}) => ({ objective, assignedCapabilityId: "local-agent:default", delegationMode: "local", ...extra });
    const dispatch = async (planId, task) => (await ask("dispatch_delegation_tasks", { input: { planId, tasks: [task] } }))[0].id;
    const move = (taskId, status, result) => ask("transition_delegation_task", { taskId, status, ...(result ? { result } : {}) });

    const panel = page.getByRole("region", { name: "Delegation", exact: true });
    const card = (objective) => panel.getByRole("article", { name: objective, exact: true });
    const button = (scope, name) => scope.getByRole("button", { name, exact: true });
    const pill = (objective) => card(objective).locator(".task-head").first();
    const showsStatus = async (objective, status) => (await pill(objective).innerText()).trim().endsWith(status);
    const dotTitled = (objective, status) => card(objective).locator(`.task-head [role="img"][title="${status}"]`);

    let runId = null;
    let conversationId = null;
    await test("delegation: a chat run without a plan shows no panel, looked up by the run's id alone", async () => {
      await saveFakeEndpoint(ask, baseUrl, "fake-model");
      provider.enqueue(textAnswer(["Planned."]));
      const composer = page.getByRole("textbox", { name: "Message" });
      await composer.fill("Plan the release");
      await composer.press("Enter");
      await page.locator(".transcript").getByText("Planned.", { exact: true }).waitFor();
      conversationId = backend.lastArgs.get("send_message").conversationId;
      await waitFor("the run to complete", async () => (await ask("get_conversation_state", { id: conversationId })).activeRun?.status === "completed");
      runId = (await ask("get_conversation_state", { id: conversationId })).activeRun.id;
      await waitFor("the panel's lookup", lookupSent({ rootRunId: runId, conversationId: null, processRunId: null }));
      await sleep(300);
      assert((await panel.count()) === 0, "a run without a plan shows the panel");
    });

    let planId = null;
    const ids = {};
    await test("delegation: the plan's tasks show depth-first with their status, limits and details", async () => {
      planId = (await ask("create_delegation_plan", { input: { rootRunId: runId, conversationId, objective: "Ship" } })).id;
      ids.A = await dispatch(planId, newTask("A"));
      ids.B = await dispatch(planId, newTask("B", { parentTaskId: ids.A }));
      ids.C = await dispatch(planId, newTask("C"));
      ids.D = await dispatch(planId, newTask("D"));
      await move(ids.B, "running");
      await move(ids.C, "completed", { summary: "done" });
      await move(ids.D, "waiting_for_input");

      await panel.getByText("Ship", { exact: true }).waitFor();
      await panel.getByText("3 active", { exact: true }).waitFor();
      await panel.getByText("Root orchestrator", { exact: true }).waitFor();
      await panel.getByText("depth 0 · max 13 active", { exact: true }).waitFor();
      await waitFor("D to wait for input", () => showsStatus("D", "waiting for input"));
      same(await card("D").locator(".task-head .status-pill").allInnerTexts(), ["waiting for input"], "D's pill");
      await dotTitled("C", "completed").waitFor();
      assert((await card("C").locator(".status-pill").count()) === 0, "a completed task shows a pill");
      same(await panel.getByRole("article").evaluateAll((els) => els.map((e) => e.getAttribute("aria-label"))), ["A", "B", "C", "D"], "task order");
      const indent = (objective) => card(objective).evaluate((el) => getComputedStyle(el).marginLeft);
      same([await indent("A"), await indent("B"), await indent("C")], ["0px", "18px", "0px"], "indents");
      await waitFor("B to run", () => showsStatus("B", "running"));
      for (const text of ["LOCAL · default · depth 1", "Attempt 0/2", "Context recent", "Limits 20 turns · 50 calls · 50,000 tokens", "Approval none"]) {
        await card("A").getByText(text, { exact: true }).waitFor();
      }
      await card("A").getByText(/^\d+s \/ 30m 0s$/).waitFor();
      await card("B").getByText("LOCAL · default · depth 2", { exact: true }).waitFor();
      await h.shot(page, "delegation-chat-panel.png");
    });

    await test("delegation: a change to the plan redraws its task unasked, and another plan's change calls nothing", async () => {
      const since = mark();
      const otherId = (await ask("create_delegation_plan", { input: { rootRunId: "elsewhere", objective: "Other" } })).id;
      await waitFor("the other plan's announcement", async () => announced.includes(otherId));
      // The page has taken every event forwarded before this round trip.
      await page.evaluate(() => 0);
      await sleep(500);
      const panelCalls = backend.callLog.slice(since).filter((c) => /delegation/.test(c.cmd));
      same(panelCalls, [], "commands after another plan's change");

      await move(ids.B, "waiting_for_resource");
      await waitFor("B to wait for its resource", () => showsStatus("B", "waiting for resource"));
      await move(ids.B, "running");
      await waitFor("B to run again", () => showsStatus("B", "running"));
    });

    await test("delegation: artifacts open as text, a failed read is skipped, and reservations are listed", async () => {
      const write = async (logicalName, content, mediaType) =>
        ask("write_delegation_artifact", { input: { planId, taskId: ids.A, logicalName, content, ...(mediaType ? { mediaType } : {}) } });
      // Keys in the order the back end keeps them: sorted.
      const content = { items: [1, 2], title: "Q3" };
      const report = await write("report", content);
      await button(card("A"), "report v1").click();
      const view = card("A").getByRole("region", { name: "report v1", exact: true });
      await view.getByText("report v1", { exact: true }).waitFor();
      await button(view, "Close").waitFor();
      await view.getByText(`application/json · ${report.id}`, { exact: true }).waitFor();
      same(await view.locator("pre").innerText(), JSON.stringify(content, null, 2), "the report's content");

      await write("note", "<b>x</b>", "text/html");
      await button(card("A"), "note v1").click();
      const note = card("A").getByRole("region", { name: "note v1", exact: true });
      same(await note.locator("pre").innerText(), "<b>x</b>", "the note's content");
      assert((await note.locator("pre b").count()) === 0, "the note's content became markup");
      await button(note, "Close").click();
      await note.waitFor({ state: "detached" });

      backend.failures.set("read_delegation_artifact", "The artifact cannot be read.");
      const draft = await write("draft", { step: 1 });
      await button(card("A"), draft.id).waitFor();
      assert((await panel.getByRole("alert").count()) === 0, "a failed artifact read shows an error");
      backend.failures.delete("read_delegation_artifact");

      await ask("reserve_delegation_resource", { input: { planId, taskId: ids.A, resourceKey: "docs/a.md" } });
      await card("A").getByText("Reserved resources", { exact: true }).waitFor();
      await card("A").getByText("docs/a.md", { exact: true }).waitFor();
      // The reservation's reload reads the skipped artifact again.
      await button(card("A"), "draft v1").waitFor();
      await h.shot(page, "delegation-artifact.png");
    });

    await test("delegation: instructions and follow-ups go to their task, and a blank text sends nothing", async () => {
      const box = card("B").getByRole("textbox", { name: "Additional instruction", exact: true });
      const send = button(card("B"), "Send");
      assert(await send.isDisabled(), "Send is enabled without text");
      await box.fill("   ");
      assert(await send.isDisabled(), "Send is enabled for blank text");
      await box.fill("check x");
      const since = mark();
      await send.click();
      await waitFor("the box to empty", async () => (await box.inputValue()) === "");
      same(calls(since, "send_delegation_message"), [{ input: { taskId: ids.B, senderTaskId: null, kind: "instruction", content: "check x" } }], "the instruction");
      // Enter sends as the button does, the text trimmed.
      await box.fill("  and y ");
      const entered = mark();
      await box.press("Enter");
      await waitFor("the box to empty after Enter", async () => (await box.inputValue()) === "");
      same(calls(entered, "send_delegation_message"), [{ input: { taskId: ids.B, senderTaskId: null, kind: "instruction", content: "and y" } }], "the entered instruction");

      const followUp = card("D").getByRole("textbox", { name: "Follow-up or requested input", exact: true });
      await followUp.fill("use the staging branch");
      const before = mark();
      await button(card("D"), "Follow up").click();
      await waitFor("D to be ready", () => showsStatus("D", "ready"));
      same(calls(before, "send_delegation_message"), [{ input: { taskId: ids.D, senderTaskId: null, kind: "follow_up", content: "use the staging branch" } }], "the follow-up");
      await card("D").getByRole("textbox", { name: "Additional instruction", exact: true }).waitFor();
    });

    await test("delegation: a refused cancel shows the back end's text; Cancel task and Retry change the task", async () => {
      const refusal = "Invalid delegation task transition from 'completed' to 'cancelled'.";
      backend.failures.set("cancel_delegation_tasks", refusal);
      try {
        await button(card("A"), "Cancel task").click();
        await panel.getByRole("alert").getByText(refusal, { exact: true }).waitFor();
      } finally {
        backend.failures.delete("cancel_delegation_tasks");
      }
      assert(await showsStatus("A", "ready"), "a refused cancel changed the task");
      await card("A").getByText("docs/a.md", { exact: true }).waitFor();
      const since = mark();
      await button(card("A"), "Cancel task").click();
      await dotTitled("A", "cancelled").waitFor();
      same(calls(since, "cancel_delegation_tasks"), [{ taskIds: [ids.A] }], "the cancel");
      assert((await panel.getByRole("alert").count()) === 0, "the error stays after a successful action");
      assert((await button(card("A"), "Cancel task").count()) === 0, "a cancelled task offers Cancel task");
      // The back end gave up the cancelled task's reservation with it.
      assert((await card("A").getByText("Reserved resources", { exact: true }).count()) === 0, "a cancelled task still lists its reservation");
      await button(card("A"), "Retry").click();
      await waitFor("A to be ready again", () => showsStatus("A", "ready"));
      assert((await card("A").getByText("docs/a.md", { exact: true }).count()) === 0, "a retried task lists a released reservation");
    });

    await test("delegation: a remote agent's approval request offers its actions, and approving readies the task", async () => {
      ids.E = await dispatch(planId, newTask("E", { parentTaskId: ids.A }));
      const runControl = {
        taskId: "remote-1",
        contextId: "ctx-1",
        remoteState: "input-required",
        extensionType: "approval",
        version: "1",
        approvalId: null,
        allowedActions: ["approve", "reject"],
        continuationMessageId: "m-1",
        summary: "Deploy?",
        rawTask: { id: "remote-1" },
      };
      await move(ids.E, "waiting_for_approval", { runControl });
      await card("E").getByText("Deploy?", { exact: true }).waitFor();
      await waitFor("E to wait for approval", () => showsStatus("E", "waiting for approval"));
      await button(card("E"), "Reject").waitFor();
      assert((await button(card("E"), "Resume").count()) === 0, "Resume is offered though not allowed");
      assert((await card("E").getByRole("textbox").count()) === 0, "a task waiting for approval takes free text");
      const since = mark();
      await button(card("E"), "Approve and execute").click();
      await waitFor("E to be ready", () => showsStatus("E", "ready"));
      same(calls(since, "resolve_delegation_a2a_run_control"), [{ taskId: ids.E, action: "approve" }], "the answer");
      assert((await card("E").getByText("Deploy?").count()) === 0, "the answered request still shows");

      // A request without a summary says so in the panel's own words; only its allowed action is offered.
      ids.F = await dispatch(planId, newTask("F", { parentTaskId: ids.A }));
      await move(ids.F, "waiting_for_approval", { runControl: { ...runControl, taskId: "remote-2", summary: "", allowedActions: ["resume"] } });
      await card("F").getByText("The remote agent requires approval.", { exact: true }).waitFor();
      for (const absent of ["Approve and execute", "Reject"]) {
        assert((await button(card("F"), absent).count()) === 0, `${absent} is offered though not allowed`);
      }
      const resumed = mark();
      await button(card("F"), "Resume").click();
      await waitFor("F to be ready", () => showsStatus("F", "ready"));
      same(calls(resumed, "resolve_delegation_a2a_run_control"), [{ taskId: ids.F, action: "resume" }], "the resume");
    });

    await test("delegation: the process run pane shows its run's panel under the header, looked up by the process run", async () => {
      const snapshot = {
        nodes: [
          { id: "terminal-start", type: "terminal", label: "Start", x: 80, y: 40 },
          { id: "terminal-stop", type: "terminal", label: "Stop", x: 80, y: 500 },
        ],
        edges: [{ id: "e-1", from: "terminal-start", to: "terminal-stop", fromAnchor: "bottom", toAnchor: "top" }],
      };
      const draft = await ask("create_process_draft", { input: { title: "Delegated", snapshot } });
      await ask("save_process_version", { id: draft.processId ?? draft.id });
      const hub = page.getByRole("region", { name: "Processes" });
      await rail.getByRole("button", { name: "Processes", exact: true }).click();
      await hub.waitFor();
      await button(hub, "Refresh").click();
      await hub.getByRole("article", { name: "Delegated", exact: true }).getByRole("button", { name: "Start Delegated", exact: true }).click();
      const pane = page.getByRole("region", { name: "Process run" });
      await pane.waitFor();
      await waitFor("the run to be listed", async () => (await ask("list_process_runs", {})).some((r) => r.processTitle === "Delegated"));
      const run = (await ask("list_process_runs", {})).find((r) => r.processTitle === "Delegated");
      const processRunId = run.runId ?? run.id;
      await waitFor("the pane's lookup", lookupSent({ rootRunId: null, conversationId: null, processRunId }));
      const paneDelegation = pane.getByRole("region", { name: "Delegation", exact: true });
      assert((await paneDelegation.count()) === 0, "a process run without a plan shows the panel");

      const pipeline = (await ask("create_delegation_plan", { input: { rootRunId: processRunId, processRunId, objective: "Pipeline" } })).id;
      await dispatch(pipeline, newTask("Collect"));
      await paneDelegation.getByText("Pipeline", { exact: true }).waitFor();
      await paneDelegation.getByText("1 active", { exact: true }).waitFor();
      await paneDelegation.getByRole("article", { name: "Collect", exact: true }).waitFor();
      const header = await pane.locator(".run-header").boundingBox();
      const shown = await paneDelegation.boundingBox();
      const boardArea = await pane.locator(".board-area").boundingBox();
      assert(header.y + header.height <= shown.y + 1, `the panel is not under the header: ${JSON.stringify([header, shown])}`);
      assert(shown.y + shown.height <= boardArea.y + 1, `the panel is not above the board: ${JSON.stringify([shown, boardArea])}`);
      await h.shot(page, "delegation-process-panel.png");
    });
  } finally {
    await close();
    await provider.stop?.();
    await backend.stop();
  }
}
