// Browser tests of the Triggers page on a program started with a new data
// folder: a person creates interval, schedule and remote triggers in the
// three-step dialog, binds one to a published process with typed start
// inputs, tests, disables and removes it, and reads the trigger history in
// the page and in the rail; rows sqlite3 writes stand for a trigger whose
// last run failed.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { HeadlessBackend } from "./headlessBackend.mjs";
import { FakeRelay } from "./fakeRelay.mjs";

/** Runs the trigger tests; `h` carries the runner's helpers. */
export async function runTriggersSuite(h) {
  const { test, assert, waitFor, launchContext } = h;
  const backend = new HeadlessBackend();
  await backend.start(h.program);
  // The remote trigger saved below connects the page to the relay: the
  // stand-in takes its socket instead of the outside service.
  const relay = new FakeRelay();
  await relay.start();
  const { context, close } = await launchContext(backend, relay.contextOptions());
  const database = join(backend.dataHome, "com.morvane.desktop", "morvane-v05.sqlite");
  const sql = (statement) => execFileSync("sqlite3", [database, statement], { encoding: "utf8" }).trim();
  try {
    const { page, rail } = await h.openApp(context);
    const triggersPage = page.getByRole("region", { name: "Triggers" });
    const newDialog = page.getByRole("dialog", { name: "New Trigger" });
    const editDialog = page.getByRole("dialog", { name: "Edit Trigger" });
    const card = (name) => triggersPage.getByRole("article", { name, exact: true });
    const button = (scope, name) => scope.getByRole("button", { name, exact: true });
    const mark = () => backend.callLog.length;
    const calls = (since, cmd) => backend.callLog.slice(since).filter((c) => c.cmd === cmd).map((c) => c.args);
    const ask = (cmd, args) =>
      backend.send(cmd, args).catch((failure) => {
        throw new Error(`${cmd}: ${JSON.stringify(failure)}`);
      });
    const same = (actual, expected, what) =>
      assert(JSON.stringify(actual) === JSON.stringify(expected), `${what}: ${JSON.stringify(actual)}`);
    const triggerNamed = async (name) => (await ask("list_triggers", {})).find((t) => t.name === name);
    // The page's own history panel, opened and settled.
    const openHistory = async () => {
      await button(triggersPage, "Trigger History").click();
      const panel = page.locator(".history-panel");
      await panel.getByText("Trigger History", { exact: true }).waitFor();
      await waitFor("the history to load", async () => (await panel.getByText("Loading history...").count()) === 0);
      return panel;
    };
    const closeMenus = () => page.keyboard.press("Escape");

    await test("triggers: an empty page offers its first trigger and an empty history", async () => {
      await rail.getByRole("button", { name: "Triggers", exact: true }).click();
      await triggersPage.getByText("No triggers are configured yet.", { exact: true }).waitFor();
      await button(triggersPage, "Create first trigger").waitFor();
      const panel = await openHistory();
      await panel.getByText("No trigger events have been recorded yet.", { exact: true }).waitFor();
      await closeMenus();
    });

    await test("triggers: New trigger walks the three steps and saves an interval trigger", async () => {
      await rail.getByRole("button", { name: "New trigger", exact: true }).click();
      await newDialog.waitFor();
      await newDialog.getByText("Step 1 of 3", { exact: true }).waitFor();
      assert(await newDialog.getByRole("radio", { name: /^Event/ }).isChecked(), "Event is not the chosen kind");
      await newDialog.getByText("Interval", { exact: true }).click();
      await newDialog.getByText("Step 2 of 3", { exact: true }).waitFor();
      const every = newDialog.getByLabel("Every", { exact: true });
      const unit = newDialog.getByLabel("Unit", { exact: true });
      assert((await every.inputValue()) === "5", `every ${await every.inputValue()}`);
      assert((await unit.evaluate((select) => select.selectedOptions[0]?.text)) === "Minutes", "unit is not Minutes");
      await every.fill("0");
      await button(newDialog, "Next").click();
      await newDialog.getByText("Interval values must be greater than zero.", { exact: true }).waitFor();
      await every.fill("2");
      await unit.selectOption("hours");
      await button(newDialog, "Next").click();
      await newDialog.getByText("Step 3 of 3", { exact: true }).waitFor();
      const since = mark();
      await button(newDialog, "Save trigger").click();
      await newDialog.getByText("Trigger name is required.", { exact: true }).waitFor();
      assert(calls(since, "save_trigger").length === 0, "a trigger without a name was sent");
      await newDialog.getByLabel("Trigger name", { exact: true }).fill("Nightly");
      await button(newDialog, "Save trigger").click();
      await newDialog.waitFor({ state: "detached" });
      same(calls(since, "save_trigger"), [{ input: { id: null, name: "Nightly", kind: "interval", config: { every: 2, unit: "hours" }, enabled: true } }], "save_trigger");
      await triggersPage.getByText("Trigger created.", { exact: true }).waitFor();
      await card("Nightly").getByText("Interval", { exact: true }).waitFor();
      const times = await card("Nightly").locator(".times").innerText();
      assert(/^Last Never \/ Next \S.*\d/.test(times), `times read "${times}"`);
    });

    await test("triggers: a schedule refuses 7:30 and a weekly rule without days, and saves day 40 as 31", async () => {
      await button(triggersPage, "New").click();
      await newDialog.getByText("Schedule", { exact: true }).click();
      const time = newDialog.getByLabel("Time", { exact: true });
      await time.fill("7:30");
      await button(newDialog, "Next").click();
      await newDialog.getByText("Schedule time must use HH:MM.", { exact: true }).waitFor();
      await time.fill("07:30");
      await button(newDialog, "Mon").click();
      await button(newDialog, "Next").click();
      await newDialog.getByText("Select at least one weekday.", { exact: true }).waitFor();
      await newDialog.getByLabel("Schedule", { exact: true }).selectOption("monthly_day");
      await newDialog.getByLabel("Day of month", { exact: true }).fill("40");
      await button(newDialog, "Next").click();
      await newDialog.getByLabel("Trigger name", { exact: true }).fill("Month end");
      const since = mark();
      await button(newDialog, "Save trigger").click();
      await newDialog.waitFor({ state: "detached" });
      same(calls(since, "save_trigger")[0]?.input?.config, { rule: { type: "monthly_day", time: "07:30", day: 31 } }, "schedule config");
      await card("Month end").getByText("Schedule", { exact: true }).waitFor();
    });

    let token = "";
    let key = "";
    await test("triggers: a remote trigger gets fresh credentials, refuses a short key and keeps its secrets out of its row", async () => {
      await button(triggersPage, "New").click();
      await newDialog.getByText("Remote", { exact: true }).click();
      const clientId = await newDialog.getByLabel("Client ID", { exact: true }).inputValue();
      token = await newDialog.getByLabel("API token", { exact: true }).inputValue();
      key = await newDialog.getByLabel("Key", { exact: true }).inputValue();
      assert(/^desktop_[A-Za-z0-9_-]{24}$/.test(clientId), `client id ${clientId}`);
      assert(/^token_[A-Za-z0-9_-]{43}$/.test(token), `token of ${token.length}`);
      assert(/^trigger_[A-Za-z0-9_-]{43}$/.test(key), `key of ${key.length}`);
      relay.allowTriggerClient(clientId, token);
      await newDialog.getByLabel("Process route", { exact: true }).fill("invoices");
      await newDialog.getByLabel("Key", { exact: true }).fill(key.slice(0, 31));
      await button(newDialog, "Next").click();
      await newDialog
        .getByText("Remote triggers require a client ID plus API and trigger secrets of at least 32 characters.", { exact: true })
        .waitFor();
      await newDialog.getByLabel("Key", { exact: true }).fill(key);
      await button(newDialog, "Next").click();
      await newDialog.getByLabel("Trigger name", { exact: true }).fill("Invoices");
      await button(newDialog, "Save trigger").click();
      await newDialog.waitFor({ state: "detached" });
      await card("Invoices").getByText("Remote", { exact: true }).waitFor();
      const stored = sql("SELECT config_json FROM triggers WHERE name = 'Invoices'");
      assert(stored.includes("invoices"), `stored config ${stored}`);
      assert(!stored.includes(token) && !stored.includes(key), "a secret is stored in the trigger's row");
      await button(card("Invoices"), "Edit").click();
      await editDialog.getByText("Step 2 of 3", { exact: true }).waitFor();
      assert((await editDialog.getByLabel("API token", { exact: true }).inputValue()) === token, "the token is not filled in");
      assert((await editDialog.getByLabel("Key", { exact: true }).inputValue()) === key, "the key is not filled in");
      await button(editDialog, "Close trigger modal").click();
      await editDialog.waitFor({ state: "detached" });
    });

    let processId = null;
    let nightlyId = null;
    await test("triggers: binding a process asks for its required inputs and sends them with the run policy", async () => {
      const inputs = [{ id: "in-amount", name: "Amount", dataType: "number", isArray: false, required: true, description: "", children: [] }];
      const snapshot = {
        nodes: [
          { id: "terminal-start", type: "terminal", label: "Start", x: 80, y: 40, startSettings: { inputs } },
          { id: "terminal-stop", type: "terminal", label: "Stop", x: 80, y: 500 },
        ],
        edges: [{ id: "e-1", from: "terminal-start", to: "terminal-stop", fromAnchor: "bottom", toAnchor: "top" }],
      };
      const draft = await ask("create_process_draft", { input: { title: "Payouts", snapshot } });
      processId = draft.processId ?? draft.id;
      await ask("save_process_version", { id: processId });
      nightlyId = (await triggerNamed("Nightly")).id;
      await button(triggersPage, "Refresh").click();
      await waitFor("the refresh", async () => await button(triggersPage, "Refresh").isEnabled());
      await button(card("Nightly"), "Edit").click();
      await editDialog.getByLabel("Bind process", { exact: true }).selectOption({ label: "Payouts" });
      const inputsSection = editDialog.getByRole("region", { name: "Process Inputs" });
      await inputsSection.waitFor();
      await button(editDialog, "Next").click();
      const since = mark();
      await button(editDialog, "Save trigger").click();
      await editDialog.getByText("Complete the required process inputs before saving this trigger.", { exact: true }).waitFor();
      await editDialog.getByText("Step 2 of 3", { exact: true }).waitFor();
      await inputsSection.locator('[data-field-id="in-amount"]').getByText("Required.", { exact: true }).waitFor();
      assert(calls(since, "save_trigger").length === 0, "saved with a required input left empty");
      await inputsSection.getByLabel("Amount", { exact: true }).fill("12");
      await editDialog.getByText("Skip", { exact: true }).click();
      await button(editDialog, "Next").click();
      await button(editDialog, "Save trigger").click();
      await editDialog.waitFor({ state: "detached" });
      await triggersPage.getByText("Trigger updated.", { exact: true }).waitFor();
      same(calls(since, "save_trigger")[0]?.input?.id, nightlyId, "the edited id");
      same(
        calls(since, "bind_trigger_to_process"),
        [{ input: { triggerId: nightlyId, processId, processVersion: null, startInputValues: { "in-amount": 12 }, concurrencyPolicy: "skip", enabled: true } }],
        "bind_trigger_to_process",
      );
      await button(card("Nightly"), "Edit").click();
      assert((await editDialog.getByLabel("Bind process", { exact: true }).inputValue()) === "", "an edit shows a binding");
      await editDialog.getByLabel("Bind process", { exact: true }).selectOption({ label: "Payouts" });
      await editDialog.getByRole("region", { name: "Process Inputs" }).getByLabel("Amount", { exact: true }).fill("13");
      await editDialog.getByText("Concurrent", { exact: true }).click();
      await button(editDialog, "Next").click();
      await button(editDialog, "Save trigger").click();
      await editDialog.waitFor({ state: "detached" });
      const bindings = await ask("list_trigger_bindings", { triggerId: nightlyId });
      same(bindings.map((b) => b.startInputValues).sort((a, b) => a["in-amount"] - b["in-amount"]), [{ "in-amount": 12 }, { "in-amount": 13 }], "bindings");
    });

    await test("triggers: Test fires the bound process, and the history reads succeeded in the page and the rail", async () => {
      const since = mark();
      await button(card("Nightly"), "Test Nightly").click();
      await triggersPage.getByText("Test trigger dispatched.", { exact: true }).waitFor();
      same(calls(since, "test_trigger"), [{ input: { triggerId: nightlyId, payload: { test: true } } }], "test_trigger");
      await waitFor("the test runs to end", async () => {
        const events = await ask("list_trigger_events", { triggerId: nightlyId });
        const ended = events.every((e) => ["succeeded", "skipped", "failed", "cancelled"].includes(e.status));
        return events.length === 2 && ended && events.some((e) => e.status === "succeeded");
      });
      await button(triggersPage, "Refresh").click();
      await waitFor("the refresh", async () => await button(triggersPage, "Refresh").isEnabled());
      const panel = await openHistory();
      await panel.getByText("2 events", { exact: true }).waitFor();
      const item = panel.locator(".history-item").filter({ hasText: "succeeded / test trigger.test" }).first();
      await item.getByText("Nightly", { exact: true }).waitFor();
      await item.getByText("Payouts", { exact: true }).waitFor();
      assert(await item.locator(".dot.tone-success").count() === 1, "the event's dot is not the success dot");
      await closeMenus();
      await rail.getByRole("button", { name: "Trigger history", exact: true }).click();
      const railItem = rail.locator(".history-item").filter({ hasText: "succeeded / test trigger.test" }).first();
      await railItem.waitFor();
      assert(await railItem.locator(".dot.tone-success").count() === 1, "the rail's dot is not the success dot");
      await closeMenus();
    });

    await test("triggers: the switch disables a trigger and Remove asks first, then its events read Unknown trigger", async () => {
      let since = mark();
      await card("Nightly").getByRole("switch", { name: "Disable trigger" }).click();
      await card("Nightly").getByRole("switch", { name: "Enable trigger" }).waitFor();
      same(calls(since, "set_trigger_enabled"), [{ input: { id: nightlyId, enabled: false } }], "set_trigger_enabled");
      assert((await triggerNamed("Nightly")).enabled === false, "the trigger is still enabled");
      await button(card("Nightly"), "Open trigger actions").click();
      await page.getByRole("button", { name: "Remove trigger", exact: true }).click();
      const confirm = page.getByRole("alertdialog", { name: "Remove trigger?" });
      await confirm.getByText('Remove "Nightly"? This cannot be undone.', { exact: true }).waitFor();
      since = mark();
      await button(confirm, "Remove trigger").click();
      await card("Nightly").waitFor({ state: "detached" });
      same(calls(since, "delete_trigger"), [{ id: nightlyId }], "delete_trigger");
      const panel = await openHistory();
      const items = panel.locator(".history-item");
      await waitFor("the events to lose their trigger", async () => (await items.filter({ hasText: "Unknown trigger" }).count()) === 2);
      await closeMenus();
    });

    await test("triggers: a failed last run shows its error on the card and a process event trigger is labelled", async () => {
      sql("UPDATE triggers SET last_status = 'failed', last_error = 'Relay refused the request.' WHERE name = 'Invoices'");
      await ask("save_trigger", { input: { id: null, name: "Chained", kind: "process_event", config: { eventName: "process.triggered_process", allowSelfTrigger: false } } });
      await button(triggersPage, "Refresh").click();
      await card("Invoices").getByText("Relay refused the request.", { exact: true }).waitFor();
      await card("Chained").getByText("Process event", { exact: true }).waitFor();
      assert((await card("Month end").locator(".card-error").count()) === 0, "a trigger that never ran shows an error");
    });

    await test("triggers: after a failed binding, Save again saves over the new trigger instead of adding a second", async () => {
      const refusal = "Binding store is busy.";
      backend.failures.set("bind_trigger_to_process", refusal);
      try {
        await button(triggersPage, "New").click();
        await button(newDialog, "Next").click();
        await newDialog.getByLabel("Bind process", { exact: true }).selectOption({ label: "Payouts" });
        await newDialog.getByRole("region", { name: "Process Inputs" }).getByLabel("Amount", { exact: true }).fill("5");
        await button(newDialog, "Next").click();
        await newDialog.getByLabel("Trigger name", { exact: true }).fill("Startup");
        const since = mark();
        await button(newDialog, "Save trigger").click();
        await newDialog.getByText(refusal, { exact: true }).waitFor();
        backend.failures.delete("bind_trigger_to_process");
        await button(newDialog, "Save trigger").click();
        await newDialog.waitFor({ state: "detached" });
        const saves = calls(since, "save_trigger").map((a) => a.input.id);
        assert(saves.length === 2 && saves[0] === null && typeof saves[1] === "string", `saves ${JSON.stringify(saves)}`);
        const named = (await ask("list_triggers", {})).filter((t) => t.name === "Startup");
        assert(named.length === 1 && named[0].id === saves[1], `triggers named Startup: ${named.length}`);
        assert(named[0].connectedProcessCount === 1, `bindings ${named[0].connectedProcessCount}`);
        await card("Startup").getByText("Event", { exact: true }).waitFor();
      } finally {
        backend.failures.delete("bind_trigger_to_process");
      }
    });
  } finally {
    await close();
    await backend.stop();
    await relay.stop();
  }
}
