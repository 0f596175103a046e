// Browser tests of the built front end: Debian's chromium driven by
// playwright-core, the page's bridge carried to the real `morvane --headless`
// (MORVANE_BIN, else the test build's) on a new data folder. No command the
// page calls is answered by the test; failures are injected only where a
// test names them.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { availableParallelism, tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { HeadlessBackend, baseProgramEnv } from "./headlessBackend.mjs";
import { installPageBridge } from "./pageBridge.mjs";
import { FAKE_API_KEY, FakeProvider, errorAnswer, heldAnswer, saveFakeEndpoint, textAnswer, toolCallAnswer } from "./fakeProvider.mjs";
import { programPagePolicies, startStaticServer } from "./staticServer.mjs";
import { relayCertificate } from "./fakeRelay.mjs";
import { runSettingsSuite } from "./settingsSuite.mjs";
import { runSkillsSuite } from "./skillsSuite.mjs";
import { runUpdatesSuite } from "./updatesSuite.mjs";
import { FakeReleaseServer } from "./releaseFake.mjs";
import { runConnectionsSuite } from "./connectionsSuite.mjs";
import { runProcessRunSuite, runProcessSuite } from "./processSuite.mjs";
import { runVarrelSuite } from "./varrelSuite.mjs";
import { runTriggersSuite } from "./triggersSuite.mjs";
import { runDelegationSuite } from "./delegationSuite.mjs";
import { runRemoteTriggersSuite } from "./remoteTriggersSuite.mjs";
import { runEnterpriseSuite } from "./enterpriseSuite.mjs";
import { runEnterpriseSettingsSuite } from "./enterpriseSettingsSuite.mjs";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const DIST = join(ROOT, "dist");
const RESULTS = join(ROOT, "test-results");
// Debian's headless shell: the same engine without the desktop browser's own
// window (tab strip, omnibox pages), which costs every context a renderer and
// the browser a frame to draw. The full browser stands in where it is missing.
const HEADLESS_SHELL = "/usr/bin/chromium-headless-shell";
const CHROMIUM = process.env.CHROMIUM_BIN || (existsSync(HEADLESS_SHELL) ? HEADLESS_SHELL : "/usr/bin/chromium");
// Beside the program in the C++ test build.
const PROGRAM = process.env.MORVANE_BIN || join(ROOT, "..", "build", "test", "src", "morvane");
const PAGE_POLICY_TOOL = process.env.MORVANE_PAGE_POLICY_BIN || join(dirname(PROGRAM), "morvane_page_policy");
// The texts the page shows for a feature this build does not have yet, and
// the back end's raw answer that must never reach the page.
const NOT_AVAILABLE = "Not available in this version.";
const RAW_NOT_FOUND = /not found/i;
// Generous: a passing wait costs nothing, and a loaded CI machine can be slow.
const WAIT_MS = 30000;
const WHOLE_RUN_MS = 600000;

const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

const results = [];
// A failure's message may carry what the page showed after this line; the
// summary at the end repeats it.
const SHOWN = "What the page showed:\n";
let failureShots = 0;
// Pictures of passing steps, for a look at the pages, only with E2E_SHOTS set:
// each costs the browser a frame, an encode and a write. A failure's picture
// is always taken.
const SHOTS = Boolean(process.env.E2E_SHOTS);
const shot = (page, name) => (SHOTS ? page.screenshot({ path: join(RESULTS, name) }) : undefined);
// Runs one test; a failure leaves a picture of the page `pageOf()` names.
// Its lines go to `log`: the main page's print as they come, a suite's are
// kept and printed together when the suite ends, as suites run side by side.
async function runTest(name, body, pageOf, log) {
  const began = Date.now();
  try {
    await body();
    results.push([name, null]);
    log(`  ✓ ${name} (${((Date.now() - began) / 1000).toFixed(1)} s)`);
  } catch (error) {
    results.push([name, error]);
    await pageOf()
      ?.screenshot({ path: join(RESULTS, `failed-${++failureShots}.png`) })
      .catch(() => undefined);
    log(`  ✗ ${name}\n      ${String(error?.stack ?? error).split("\n").slice(0, 6).join("\n      ")}`);
  }
}

// Set once the main page exists, so that a failed step leaves a picture of it.
let failurePage = null;
const test = (name, body) => runTest(name, body, () => failurePage, (line) => console.log(line));

// Runs the `jobs` (functions) with at most `limit` at once.
async function runAtMost(limit, jobs) {
  const queue = [...jobs];
  const worker = async () => {
    for (let job = queue.shift(); job; job = queue.shift()) await job();
  };
  await Promise.all(Array.from({ length: Math.max(1, Math.min(limit, queue.length)) }, worker));
}

function assert(condition, message) {
  if (!condition) throw new Error(message);
}

async function waitFor(what, predicate) {
  const deadline = Date.now() + WAIT_MS;
  while (Date.now() < deadline) {
    if (await predicate()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// A small PDF of `count` letter-size pages, page n saying "Page n".
function numberedPdf(count) {
  const objects = ["<< /Type /Catalog /Pages 2 0 R >>", null, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"];
  const kids = [];
  for (let n = 1; n <= count; n++) {
    const content = `BT /F1 24 Tf 72 700 Td (Page ${n}) Tj ET`;
    kids.push(`${objects.length + 1} 0 R`);
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents ${objects.length + 2} 0 R /Resources << /Font << /F1 3 0 R >> >> >>`);
    objects.push(`<< /Length ${content.length} >>\nstream\n${content}\nendstream`);
  }
  objects[1] = `<< /Type /Pages /Kids [${kids.join(" ")}] /Count ${count} >>`;
  let out = "%PDF-1.7\n";
  const offsets = objects.map((object, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${object}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) out += `${String(at).padStart(10, "0")} 00000 n \n`;
  return out + `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
}

// Files change only through a patch: one that adds `path` with `text`.
function addFilePatch(path, text) {
  const lines = text.split("\n").map((line) => `+${line}`);
  return ["*** Begin Patch", `*** Add File: ${path}`, ...lines, "*** End Patch"].join("\n");
}

async function main() {
  if (!existsSync(join(DIST, "index.html"))) {
    console.error("dist/index.html is missing: run `npm run build` first.");
    process.exit(1);
  }
  if (!existsSync(CHROMIUM)) {
    console.error(`${CHROMIUM} is missing: install Debian's chromium-headless-shell package.`);
    process.exit(1);
  }
  if (!existsSync(PROGRAM)) {
    console.error(`${PROGRAM} is missing: build the program or set MORVANE_BIN.`);
    process.exit(1);
  }
  mkdirSync(RESULTS, { recursive: true });
  if (CHROMIUM !== HEADLESS_SHELL) console.log(`Browser: ${CHROMIUM}${process.env.CHROMIUM_BIN ? "" : ` (${HEADLESS_SHELL} is missing, the run is slower)`}`);

  // The page's automatic update check reaches a release service on 127.0.0.1
  // that offers nothing newer.
  const releases = new FakeReleaseServer("0.1.9");
  await releases.start();
  const noPolicy = mkdtempSync(join(tmpdir(), "morvane-e2e-no-policy-"));
  // Every program of the run, the suites' too.
  Object.assign(baseProgramEnv, { ...releases.env(), MORVANE_TEST_POLICY_FILE: join(noPolicy, "policies.json") });
  const backend = new HeadlessBackend();
  await backend.start(PROGRAM);
  console.log(`Back end: ${PROGRAM} --headless on a new data folder`);

  const policies = programPagePolicies(PAGE_POLICY_TOOL);
  console.log(`Pages served with the program's policy (${PAGE_POLICY_TOOL})`);
  const server = await startStaticServer(DIST, policies);
  const appUrl = `http://127.0.0.1:${server.address().port}/`;

  // Every context of the run is one of a single browser, which trusts the
  // relay fakes' certificate.
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_ARGS, `--ignore-certificate-errors-spki-list=${relayCertificate().spki}`],
    timeout: 30000,
  });
  // A browser context whose pages talk to `programBackend`; `options` are
  // further options of that context (a relay's proxy).
  const launchContext = async (programBackend, options = {}) => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
    context.setDefaultTimeout(WAIT_MS);
    await installPageBridge(context, programBackend);
    if (process.env.E2E_DEBUG) programBackend.onEvent((event, payload) => console.log(`    event ${event} ${JSON.stringify(payload).slice(0, Number(process.env.E2E_DEBUG) > 1 ? 3000 : 300)}`));
    const close = () => context.close();
    return { context, close };
  };
  const pageErrors = [];
  const policyViolations = [];
  const consoleErrors = [];
  const watchPage = (watched) => {
    watched.on("pageerror", (error) => pageErrors.push(String(error)));
    watched.on("console", (message) => {
      if (message.text().includes("Content Security Policy")) policyViolations.push(message.text());
      else if (message.type() === "error") consoleErrors.push(message.text());
    });
  };
  const { context, close: closeContext } = await launchContext(backend);

  // Suites with a program and browser context of their own run beside the
  // main page's tests and beside each other, E2E_JOBS at once (by default
  // one per core, at least six), each with its own `test`.
  const suiteHelpers = (name) => {
    const lines = [];
    let suitePage = null;
    const keep = (line) => lines.push(line);
    return {
      name,
      lines,
      program: PROGRAM,
      test: (testName, body) => runTest(testName, body, () => suitePage, keep),
      assert,
      waitFor,
      launchContext,
      watchPage,
      appUrl,
      shot,
      setFailurePage: (page) => (suitePage = page),
      // The context's page on the app, watched, its rail shown; returns both.
      openApp: async (suiteContext) => {
        const page = suiteContext.pages()[0] ?? (await suiteContext.newPage());
        suitePage = page;
        watchPage(page);
        await page.goto(appUrl);
        const rail = page.getByRole("navigation", { name: "Main navigation" });
        await rail.waitFor();
        return { page, rail };
      },
    };
  };
  // Longest first, so that the last lanes to finish hold short suites.
  const SUITES = [
    ["settings", runSettingsSuite],
    ["connections", runConnectionsSuite],
    ["process", runProcessSuite],
    ["process runs", runProcessRunSuite],
    ["enterprise", runEnterpriseSuite],
    ["varrel", runVarrelSuite],
    ["triggers", runTriggersSuite],
    ["delegation", runDelegationSuite],
    ["updates", runUpdatesSuite],
    ["enterprise settings", runEnterpriseSettingsSuite],
    ["remote triggers", runRemoteTriggersSuite],
    ["skills", runSkillsSuite],
  ];
  // The suites mostly wait on their pages and programs: at least six at once
  // even on a machine of two cores, where the process suite's waits for its
  // debounce windows leave the other lanes the cores (four and eight took
  // longer there).
  const suiteJobs = Number(process.env.E2E_JOBS) || Math.max(6, availableParallelism());
  // E2E_SUITES="skills,enterprise settings" runs only those suites beside the main page's tests.
  const only = process.env.E2E_SUITES ? new Set(process.env.E2E_SUITES.split(",")) : null;
  const suitesDone = runAtMost(
    suiteJobs,
    SUITES.filter(([name]) => !only || only.has(name)).map(([name, suite]) => async () => {
      const h = suiteHelpers(name);
      const began = Date.now();
      try {
        await suite(h);
      } catch (error) {
        results.push([`the ${name} suite`, error]);
        h.lines.push(`  ✗ the ${name} suite stopped: ${String(error?.stack ?? error).split("\n").slice(0, 6).join("\n      ")}`);
      }
      console.log(`Suite ${name} (${((Date.now() - began) / 1000).toFixed(1)} s):\n${h.lines.join("\n")}`);
    }),
  );

  const page = context.pages()[0] ?? (await context.newPage());
  failurePage = page;
  watchPage(page);
  // The desktop shell's events, as the window sends them.
  const shellEvent = (event, payload) =>
    page.evaluate(([name, value]) => window.__morvaneTestEvent(name, value), [event, payload]);
  const pageText = () => page.evaluate(() => document.body.innerText);
  const assertNoRawNotFound = async (where) => {
    const text = await pageText();
    const line = text.split("\n").find((l) => RAW_NOT_FOUND.test(l));
    assert(line === undefined, `${where} shows "${line}"`);
  };

  try {
    // Injected failure: the first start fails, so that the failure card and
    // its Refresh are seen.
    const startFailure = "Database storage kernel has not been started.";
    backend.failures.set("start_application_services", startFailure);
    await page.goto(appUrl);

    await test("the entry document has its language, title and mount element", async () => {
      assert((await page.getAttribute("html", "lang")) === "en", "language is not en");
      assert((await page.title()) === "Morvane", "title is not Morvane");
      assert((await page.locator("#app > .app-shell").count()) === 1, "App is not mounted into #app");
      const scripts = await page.$$eval("script", (nodes) => nodes.map((n) => ({ src: n.src, inline: !n.src })));
      assert(scripts.every((s) => !s.inline), "index.html carries an inline script");
    });

    await test("the title bar shows the title, the updates button and the window buttons", async () => {
      await page.getByText("Morvane", { exact: true }).first().waitFor();
      for (const label of ["Minimize", "Maximize", "Close"]) {
        await page.getByRole("button", { name: label, exact: true }).waitFor();
      }
      await page.getByRole("button", { name: "Updates", exact: true }).waitFor();
    });

    const shell = page.locator(".content-row");
    const failedPanel = shell.getByRole("alert");
    const rail = page.getByRole("navigation", { name: "Main navigation" });

    await test("a failed start shows its error and Refresh, and no rail", async () => {
      await failedPanel.waitFor();
      const text = await failedPanel.innerText();
      assert(text.includes(startFailure), `unexpected start error: ${text}`);
      await page.getByRole("button", { name: "Refresh" }).waitFor();
      assert((await rail.count()) === 0, "the rail is shown although the start failed");
      await shot(page, "start-failed.png");
    });

    await test("Refresh runs the start sequence again and reaches the ready shell", async () => {
      backend.failures.delete("start_application_services");
      const before = backend.countCalls("start_application_services");
      await page.getByRole("button", { name: "Refresh" }).click();
      await rail.waitFor();
      assert(backend.countCalls("start_application_services") === before + 1, "Refresh did not start again");
      assert((await failedPanel.count()) === 0, "the start failed");
      assert((await page.locator('.view-host[data-view="workspace"]').count()) === 1, "workspace is not the first view");
      await page.getByRole("heading", { name: "Workspace" }).waitFor();
      await shot(page, "main-view.png");
    });

    const composer = page.getByRole("textbox", { name: "Message" });
    const banner = page.locator(".error-banner");
    const send = page.getByRole("button", { name: "Send", exact: true });
    const stop = page.getByRole("button", { name: "Stop", exact: true });
    const transcript = page.locator(".transcript");

    await test("a first start on a new data folder opens a task with the composer and New task, and nothing not found", async () => {
      await composer.waitFor();
      await page.getByRole("button", { name: "New task", exact: true }).waitFor();
      await page.getByRole("heading", { name: "What should we do?" }).waitFor();
      await page.getByText("Hi.", { exact: true }).waitFor();
      assert(backend.countCalls("create_conversation") >= 1, "no conversation was created for the first start");
      assert((await page.getByText("Select or create a task.").count()) === 0, "no task is selected");
      await assertNoRawNotFound("the first start");
      assert(pageErrors.length === 0, `page errors: ${pageErrors.join(" | ")}`);
      assert(policyViolations.length === 0, `policy violations: ${policyViolations.join(" | ")}`);
      assert((await banner.count()) === 0, `error banner: ${await banner.allInnerTexts()}`);
      assert(await composer.isEnabled(), "the composer is disabled");
      assert(await send.isDisabled(), "Send is enabled without text");
      await composer.fill("Draft");
      assert(await send.isEnabled(), "Send stays disabled with text");
      await composer.fill("");
      await shot(page, "chat-ready.png");
    });

    await test("a message refused for its length stays in the composer with the refusal shown", async () => {
      const long = "x".repeat(256 * 1024 + 1);
      await composer.fill(long);
      await composer.press("Enter");
      await banner.getByText("Message content cannot exceed 256 KB.").waitFor();
      assert((await composer.inputValue()) === long, "the refused text was not kept");
      await composer.fill("");
    });

    await test("New task creates a conversation and History lists both", async () => {
      const before = backend.countCalls("create_conversation");
      await page.getByRole("button", { name: "New task", exact: true }).click();
      await waitFor("the second conversation", async () => backend.countCalls("create_conversation") === before + 1);
      await page.getByRole("heading", { name: "What should we do?" }).waitFor();
      await page.getByRole("button", { name: "History", exact: true }).click();
      await waitFor("two history entries", async () => (await page.locator(".history-item").count()) === 2);
      await shot(page, "chat-history.png");
      await page.keyboard.press("Escape");
      assert((await banner.count()) === 0, `error banner: ${await banner.allInnerTexts()}`);
    });

    await test("deleting a task asks first: Cancel keeps it, Delete task deletes it", async () => {
      await page.getByRole("button", { name: "New task", exact: true }).click();
      await page.getByRole("button", { name: "History", exact: true }).click();
      await waitFor("three history entries", async () => (await page.locator(".history-item").count()) === 3);
      const listed = async () => {
        const list = await backend.call("list_conversations", {});
        assert(list.ok, `no conversations: ${JSON.stringify(list.error)}`);
        return list.value.length;
      };
      const dialog = page.getByRole("alertdialog");
      await page.getByRole("button", { name: "Delete task" }).first().click();
      await dialog.waitFor();
      await dialog.getByRole("button", { name: "Cancel", exact: true }).click();
      await dialog.waitFor({ state: "hidden" });
      assert((await listed()) === 3, "Cancel deleted the task");
      assert(backend.countCalls("delete_conversation") === 0, "the task was deleted without confirming");
      await page.getByRole("button", { name: "History", exact: true }).click();
      await page.getByRole("button", { name: "Delete task" }).first().click();
      await dialog.getByRole("button", { name: "Delete task", exact: true }).click();
      await waitFor("the deletion", async () => (await listed()) === 2);
    });

    const provider = new FakeProvider();
    const baseUrl = await provider.start();
    // Unreadable settings count as revision 0; a refused save fails the test.
    const askSettings = async (cmd, args) => {
      const answer = await backend.call(cmd, args);
      if (cmd === "save_model_settings") assert(answer.ok, `model settings not saved: ${JSON.stringify(answer.error)}`);
      return answer.ok ? answer.value : null;
    };
    const saveEndpoint = (apiKey) => saveFakeEndpoint(askSettings, baseUrl, "fake-model", apiKey);
    const activity = page.getByRole("region", { name: "Task activity" });
    const lastActivity = () => activity.last();
    try {
      await test("a message streams, its tool call waits for approval, and the written file shows in the review pane", async () => {
        await saveEndpoint(FAKE_API_KEY);
        // A write to a local path outside the workspace waits for approval;
        // the report itself goes into the conversation's workspace.
        const outside = mkdtempSync(join(tmpdir(), "morvane-e2e-outside-"));
        provider.enqueue(
          toolCallAnswer("internal.workspace.apply_patch", { patch: addFilePatch(join(outside, "notes.md"), "Notes from the patch") }),
          toolCallAnswer("internal.workspace.apply_patch", { patch: addFilePatch("report.md", "# Report\n\nAll good.") }),
          textAnswer(["The report ", "is written to report.md."], { pauseAfter: 1 }),
        );
        await composer.fill("Write a short report into report.md");
        await composer.press("Enter");
        await transcript.getByText("Write a short report into report.md").waitFor();
        const card = page.getByRole("region", { name: "Approval required" });
        await card.waitFor({ timeout: 30000 });
        await card.getByText(join(outside, "notes.md"), { exact: false }).first().waitFor();
        // The patch reads as text: its added line, not escaped JSON.
        await card.getByRole("region", { name: "Proposed change" }).getByText("Notes from the patch").waitFor();
        // The tool and what it does in words, not their ids.
        await card.locator(".tool-name").getByText("Apply patch", { exact: true }).waitFor();
        await card.getByText("Writes files", { exact: true }).waitFor();
        const cardText = await card.innerText();
        for (const id of ["internal.workspace.apply_patch", "may_write", "file_access"]) {
          assert(!cardText.includes(id), `the approval card shows ${id}:\n${cardText}`);
        }
        assert(!existsSync(join(outside, "notes.md")), "the write ran before it was approved");
        await shot(page, "chat-approval.png");
        await card.getByRole("button", { name: "Allow for this run", exact: true }).click();
        await card.waitFor({ state: "hidden" });
        await waitFor("the approved write", async () => existsSync(join(outside, "notes.md")));
        const notes = readFileSync(join(outside, "notes.md"), "utf8");
        assert(notes === "Notes from the patch\n", `the approved write wrote ${JSON.stringify(notes)}`);

        // The first piece of the answer shows while the rest is still to come.
        await waitFor("the first piece of the answer", async () => provider.paused.length === 1);
        await transcript.getByText("The report", { exact: false }).first().waitFor();
        assert((await transcript.getByText("The report is written to report.md.").count()) === 0, "the whole answer came at once");
        assert(await stop.isEnabled(), "the run ended before its answer was complete");
        // The live activity names the written files as a file change.
        await lastActivity().getByRole("button", { name: /^File: / }).first().waitFor();
        await shot(page, "chat-streaming.png");
        provider.resumePaused();
        await transcript.getByText("The report is written to report.md.").waitFor({ timeout: 30000 });
        await waitFor("the run to complete", async () => await stop.isDisabled());
        const state = await backend.call("get_conversation_state", { id: backend.lastArgs.get("send_message").conversationId });
        assert(state.ok && state.value.activeRun?.status === "completed", `run not completed: ${JSON.stringify(state.value?.activeRun)}`);
        // The approval's milestone shows without a reload, and the run ends with a check mark.
        await lastActivity().getByRole("button", { name: /^Approval: .* approved/ }).waitFor();
        await lastActivity().getByRole("img", { name: "Run completed" }).waitFor();

        // The header's Files button counts the files the run wrote.
        await page.getByRole("button", { name: /^Files 1 new files?$/ }).click();
        const pane = page.getByRole("complementary", { name: "Workspace review" });
        await pane.getByRole("button", { name: /report\.md/ }).first().click();
        await pane.getByText("All good.").waitFor();
        await shot(page, "chat-review-pane.png");
        await pane.getByRole("button", { name: "Close review", exact: true }).click();
        rmSync(outside, { recursive: true, force: true });
      });

      await test("a provider's refusal reads as its own sentence, Details keeps the full text, and Try again gets the answer", async () => {
        provider.clear();
        const refusal =
          "Incorrect API key provided: sk-aud***6789. You can find your API key at https://platform.openai.com/account/api-keys. " +
          "Ask the owner of your organization for a new key if this one was revoked.";
        assert(refusal.length > 160, "the refusal is not longer than a summary");
        provider.enqueue(errorAnswer(401, refusal));
        await composer.fill("Say hi after a refusal");
        await composer.press("Enter");
        await transcript.getByText("Say hi after a refusal", { exact: true }).waitFor({ timeout: 30000 });
        const card = lastActivity();
        const outcome = card.locator(".outcome-text");
        await outcome
          .getByText(`OpenAI answered 401 Unauthorized: ${refusal}`, { exact: true })
          .waitFor({ timeout: 30000 })
          .catch(async (error) => {
            const cards = await activity.allInnerTexts().catch(() => []);
            throw new Error(`${error.message}\n${SHOWN}the activity cards read:\n${cards.join("\n---\n")}`);
          });
        const shown = await outcome.innerText();
        assert(!shown.includes("{"), `the failure shows JSON: ${shown}`);
        assert(!/request failed/i.test(shown), `the failure repeats the transport's words: ${shown}`);
        await card.getByText("Details", { exact: true }).click();
        const detail = await card.locator(".failure-details pre").innerText();
        assert(detail.includes("HTTP 401") && detail.includes(refusal), `the details lack the full text: ${detail}`);
        await shot(page, "chat-failed-run.png");
        const sends = backend.countCalls("send_message");
        provider.enqueue(textAnswer(["Hello after trying again."]));
        await card.getByRole("button", { name: "Try again", exact: true }).click();
        await transcript
          .getByText("Hello after trying again.", { exact: true })
          .waitFor({ timeout: 30000 })
          .catch(async (error) => {
            const text = await transcript.innerText().catch(() => "");
            throw new Error(`${error.message}\n${SHOWN}${provider.requests.length} model requests; the transcript reads:\n${text}`);
          });
        assert(backend.countCalls("send_message") === sends + 1, "Try again did not send the message again");
        assert(backend.lastArgs.get("send_message").content === "Say hi after a refusal", "Try again sent another text");
        await waitFor("the run to complete", async () => await stop.isDisabled());
      });

      await test("Request change shows the person's feedback as their message and not the program's instruction", async () => {
        provider.clear();
        const outside = mkdtempSync(join(tmpdir(), "morvane-e2e-revise-"));
        provider.enqueue(
          toolCallAnswer("internal.workspace.apply_patch", { patch: addFilePatch(join(outside, "long.md"), "one\ntwo\nthree") }),
          textAnswer(["Revised with fewer lines."]),
        );
        await composer.fill("Write a long note");
        await composer.press("Enter");
        const card = page.getByRole("region", { name: "Approval required" });
        await card.waitFor({ timeout: 30000 });
        await card.getByRole("button", { name: "Request change", exact: true }).click();
        await card.getByPlaceholder("What should change?").fill("Use fewer lines");
        await card.getByRole("button", { name: "Send revision", exact: true }).click();
        await transcript.getByText("Revised with fewer lines.", { exact: true }).waitFor({ timeout: 30000 });
        const mine = transcript.locator(".message-row", { hasText: "Use fewer lines" });
        await transcript.getByText("Use fewer lines", { exact: true }).waitFor();
        const text = await transcript.innerText();
        assert(!text.includes("Do not execute the pending write request"), `the program's instruction shows:\n${text}`);
        assert((await mine.count()) <= 1, "the feedback shows more than once");
        await waitFor("the run to complete", async () => await stop.isDisabled());
        rmSync(outside, { recursive: true, force: true });
      });

      await test("an MCP call's approval card names the tool and its server and shows the call's arguments", async () => {
        provider.clear();
        const saved = await backend.call("save_mcp_server", {
          config: {
            name: "fake", transport: "stdio", stdioLaunchMode: "command", command: "fake-mcp-stdio",
            variables: [{ name: "PATH", value: join(dirname(PROGRAM), "..", "tests", "support"), secret: false }], enabled: true,
          },
        });
        assert(saved.ok, `save_mcp_server: ${JSON.stringify(saved)}`);
        const started = await backend.call("start_mcp_server", { id: saved.value.id });
        assert(started.ok, `start_mcp_server: ${JSON.stringify(started)}`);
        try {
          provider.enqueue(toolCallAnswer(`mcp:${saved.value.id}:get-env`, { name: "MORVANE_E2E_SETTING" }));
          await composer.fill("Read a setting through the fake server");
          await composer.press("Enter");
          const card = page.getByRole("region", { name: "Approval required" });
          await card.waitFor({ timeout: 30000 });
          let text = "";
          try {
            await card.locator(".tool-name").getByText("get-env", { exact: true }).waitFor();
            await card.locator("dd", { hasText: /^fake$/ }).first().waitFor();
            await card.getByText("Runs a remote tool that can delete data", { exact: true }).waitFor();
            const args = card.getByRole("region", { name: "Call arguments" });
            await args.getByText("MORVANE_E2E_SETTING", { exact: true }).waitFor();
            text = await card.innerText();
            await shot(page, "chat-mcp-approval.png");
          } finally {
            await card.getByRole("button", { name: "Reject", exact: true }).click();
            await card.waitFor({ state: "hidden" });
            await waitFor("the run to end", async () => await stop.isDisabled());
          }
          assert(!text.includes("mcp:") && !text.includes("fake.get-env"), `the card shows ids: ${text.replace(/\n/g, " | ")}`);
        } finally {
          await backend.call("stop_mcp_server", { id: saved.value.id });
          await backend.call("delete_mcp_server", { id: saved.value.id });
        }
      });

      await test("a write into another conversation's workspace waits for Approve and continue", async () => {
        provider.clear();
        const listed = await backend.call("list_conversations", {});
        assert(listed.ok, `no conversations: ${JSON.stringify(listed.error)}`);
        const current = backend.lastArgs.get("send_message").conversationId;
        const other = listed.value.find((c) => c.id !== current);
        assert(other, "no other conversation");
        provider.enqueue(
          toolCallAnswer("internal.workspace.apply_patch", { patch: addFilePatch(`/threads/${other.id}/handover.md`, "Handed over") }),
          textAnswer(["Handed over."]),
        );
        await composer.fill("Leave a note for the other task");
        await composer.press("Enter");
        const card = page.getByRole("region", { name: "Approval required" });
        await card.waitFor({ timeout: 30000 });
        assert((await card.getByRole("button", { name: "Always allow" }).count()) === 0, "a write offers a permanent grant");
        await card.getByRole("heading", { name: "Change files with a patch" }).waitFor();
        const handover = async () => {
          const files = await backend.call("list_workspace_files", { conversationId: other.id });
          assert(files.ok, `no workspace files: ${JSON.stringify(files.error)}`);
          return files.value.some((f) => f.relativePath === "handover.md");
        };
        assert(!(await handover()), "the write ran before it was approved");
        await shot(page, "chat-write-approval.png");
        await card.getByRole("button", { name: "Approve and continue", exact: true }).click();
        await transcript.getByText("Handed over.", { exact: true }).waitFor({ timeout: 30000 });
        await waitFor("the run to complete", async () => await stop.isDisabled());
        assert(await handover(), "the approved write did not land in the other workspace");
      });

      await test("a file dropped on the window is attached and reaches the model between the attachment markers", async () => {
        provider.clear();
        const folder = mkdtempSync(join(tmpdir(), "morvane-e2e-drop-"));
        const dropped = join(folder, "dropped-notes.txt");
        writeFileSync(dropped, "The dropped file says hello.\n");
        await shellEvent("drag-enter", { paths: [dropped], position: { x: 400, y: 600 } });
        await page.getByText("Drop files to attach").waitFor();
        await shellEvent("drag-drop", { paths: [dropped], position: { x: 400, y: 600 } });
        await page.getByText("Drop files to attach").waitFor({ state: "hidden" });
        // The same file twice is attached once.
        await shellEvent("drag-drop", { paths: [dropped], position: { x: 400, y: 600 } });
        await page.getByRole("button", { name: "Remove dropped-notes.txt" }).waitFor();
        assert((await page.getByRole("button", { name: "Remove dropped-notes.txt" }).count()) === 1, "attached twice");
        provider.enqueue(textAnswer(["Read it."]));
        const requests = provider.requests.length;
        await composer.fill("What does the dropped file say?");
        await composer.press("Enter");
        await transcript.getByText("Read it.", { exact: true }).waitFor({ timeout: 30000 });
        const body = provider.requests.slice(requests).map((r) => r.body).join("\n");
        const marked = new RegExp(
          `--- BEGIN ATTACHMENT: [^\\n]*dropped-notes\\.txt ---\\\\n[^]*The dropped file says hello\\.[^]*--- END ATTACHMENT`,
        );
        assert(marked.test(body), "the dropped file did not reach the model between the attachment markers");
        await waitFor("the run to complete", async () => await stop.isDisabled());
        rmSync(folder, { recursive: true, force: true });
      });

      await test("a steer sent during a held model call shows as queued at once, and the run says it waits for the model", async () => {
        provider.clear();
        // The steer restarts the model call: that one is held too.
        provider.enqueue(heldAnswer(), heldAnswer());
        await composer.fill("Take your time");
        await composer.press("Enter");
        await waitFor("the held request", async () => provider.held.length === 1);
        await lastActivity().getByText("Waiting for the model").waitFor();
        await waitFor("the composer to take a steer", async () => await composer.isEnabled());
        await composer.fill("Also mention the weather");
        await composer.press("Enter");
        await page.getByLabel("Queued message").getByText("Also mention the weather").waitFor();
      });

      await test("stopping a held run shows a stop mark and Stopped by user, not a check mark", async () => {
        // The steer queued above goes on in a run of its own once the first
        // stops (held as well): both are stopped.
        const conversationId = backend.lastArgs.get("send_message").conversationId;
        const conversationState = async () => (await backend.call("get_conversation_state", { id: conversationId })).value;
        const stopRunning = async (running) => {
          await waitFor("the run to be stoppable", async () => await stop.isEnabled());
          await stop.click();
          await waitFor("the run to stop", async () =>
            (await conversationState())?.runs?.some((r) => r.id === running.id && r.status === "failed"),
          );
        };
        const first = (await conversationState())?.activeRun;
        assert(first?.status === "running", `no held run: ${JSON.stringify(first)}`);
        await stopRunning(first);
        let steered = null;
        await waitFor("the queued steer's own run", async () => {
          const run = (await conversationState())?.activeRun;
          if (run && run.id !== first.id && run.status === "running") steered = run;
          return steered !== null;
        });
        await stopRunning(steered);
        await waitFor("the Stop button to settle", async () => await stop.isDisabled());
        const state = await backend.call("get_conversation_state", { id: backend.lastArgs.get("stop_active_run").conversationId });
        assert(state.ok, `no conversation state: ${JSON.stringify(state.error)}`);
        const run = state.value.activeRun;
        assert(run?.status === "failed" && run.summary === "Stopped by user", `run not stopped: ${JSON.stringify(run)}`);
        const stopped = activity.filter({ hasText: "Stopped by user" }).first();
        await stopped.getByRole("img", { name: "Run stopped" }).waitFor();
        assert((await stopped.getByRole("img", { name: "Run completed" }).count()) === 0, "a stopped run shows a check mark");
        assert((await banner.count()) === 0, `a stop is reported as an error: ${await banner.allInnerTexts()}`);
        // The composer takes the next message.
        await composer.fill("Next");
        assert(await send.isEnabled(), "Send stays disabled after the stop");
        await composer.fill("");
        await shot(page, "chat-stopped.png");
      });

      await test("a run the provider refuses with 401 shows a failure mark and the provider's message", async () => {
        provider.releaseHeld();
        provider.clear();
        await saveEndpoint("not-the-fake-key");
        await composer.fill("Are you there?");
        await composer.press("Enter");
        await lastActivity().getByRole("img", { name: "Run failed" }).waitFor({ timeout: 30000 });
        const reason = lastActivity().locator(".outcome-text");
        await reason.getByText("OpenAI answered 401 Unauthorized: Incorrect API key provided.", { exact: true }).waitFor();
        const shown = await reason.innerText();
        assert(!shown.includes("{") && !shown.includes("not-the-fake-key"), `the reason shows raw text: ${shown}`);
        assert((await lastActivity().getByRole("img", { name: "Run completed" }).count()) === 0, "a failed run shows a check mark");
        await shot(page, "chat-failed.png");
        await saveEndpoint(FAKE_API_KEY);
      });

      await test("a PDF the agent made shows its pages in the review pane, one at a time", async () => {
        provider.clear();
        const conversationId = backend.lastArgs.get("send_message").conversationId;
        // Below the application's own files folder, which every run may read.
        const source = join(backend.dataHome, "com.morvane.desktop", "files", "source.pdf");
        writeFileSync(source, numberedPdf(4));
        provider.enqueue(
          toolCallAnswer("internal.pdf.extract_pages", { path: source, pages: "1-3", outputFileName: "pages.pdf" }),
          textAnswer(["Extracted three pages."]),
        );
        await composer.fill("Take the first three pages");
        await composer.press("Enter");
        // A new file in the workspace is a write the user approves first.
        const card = page.getByRole("region", { name: "Approval required" });
        await card.waitFor({ timeout: 30000 });
        await card.getByRole("button", { name: "Approve and continue", exact: true }).click();
        await transcript.getByText("Extracted three pages.", { exact: true }).waitFor({ timeout: 30000 });
        await waitFor("the run to complete", async () => await stop.isDisabled());
        const files = await backend.call("list_workspace_files", { conversationId });
        assert(files.ok && files.value.some((f) => f.relativePath === "pages.pdf"), `no pages.pdf: ${JSON.stringify(files)}`);
        await page.getByRole("button", { name: /^Files/ }).first().click();
        const pane = page.getByRole("complementary", { name: "Workspace review" });
        await pane.getByRole("button", { name: /pages\.pdf/ }).first().click();
        await pane.getByText("1 / 3", { exact: true }).waitFor({ timeout: 30000 });
        await pane.locator('img[src^="data:image/png;base64,"]').first().waitFor();
        const next = pane.getByRole("button", { name: "Next page", exact: true });
        await next.click();
        await pane.getByText("2 / 3", { exact: true }).waitFor();
        await next.click();
        await pane.getByText("3 / 3", { exact: true }).waitFor();
        assert(await next.isDisabled(), "Next page goes past the last page");
        await shot(page, "chat-review-pdf.png");
        await pane.getByRole("button", { name: "Close review", exact: true }).click();
      });

      await test("a delimited file in the workspace pages to row 101 with Next rows", async () => {
        const conversationId = backend.lastArgs.get("send_message").conversationId;
        const folder = join(backend.dataHome, "com.morvane.desktop", "files", "workspace", conversationId);
        mkdirSync(folder, { recursive: true });
        writeFileSync(join(folder, "rows.csv"), Array.from({ length: 250 }, (_, i) => `row ${i + 1}`).join("\n") + "\n");
        await page.getByRole("button", { name: /^Files/ }).first().click();
        const pane = page.getByRole("complementary", { name: "Workspace review" });
        await pane.getByRole("button", { name: /rows\.csv/ }).first().click();
        await pane.getByText("row 100", { exact: true }).waitFor({ timeout: 30000 });
        assert((await pane.getByText("row 101", { exact: true }).count()) === 0, "the first window shows row 101");
        await pane.getByRole("button", { name: "Next rows", exact: true }).click();
        await pane.getByText("row 101", { exact: true }).waitFor();
        await pane.locator("th.row-number", { hasText: /^101$/ }).first().waitFor();
        await shot(page, "chat-review-csv.png");
        await pane.getByRole("button", { name: "Close review", exact: true }).click();
      });

      await test("injected failure: the workspace file list fails, its pane says so, and the chat still sends", async () => {
        provider.clear();
        const injected = "Workspace files could not be listed (injected by the test).";
        backend.failures.set("list_workspace_files", injected);
        try {
          provider.enqueue(textAnswer(["Still here."]));
          await composer.fill("Still working?");
          await composer.press("Enter");
          await transcript.getByText("Still here.", { exact: true }).waitFor({ timeout: 30000 });
          await waitFor("the run to complete", async () => await stop.isDisabled());
          assert((await banner.count()) === 0, `the file list's failure reached the banner: ${await banner.allInnerTexts()}`);
          await page.getByRole("button", { name: /^Files/ }).click();
          const pane = page.getByRole("complementary", { name: "Workspace review" });
          await pane.getByText(injected).waitFor();
          await pane.getByRole("button", { name: "Close review", exact: true }).click();
        } finally {
          backend.failures.delete("list_workspace_files");
        }
      });
    } finally {
      await provider.stop();
    }

    // [rail button, view key, page heading, rail actions shown for it]
    const VIEWS = [
      ["Processes", "process", "Processes", ["New process", "Refresh processes", "Process history"]],
      ["Triggers", "triggers", "Triggers", ["New trigger", "Refresh triggers", "Trigger history"]],
      ["Skills", "skills", "Skills", ["New skill", "Refresh skills"]],
      ["Open Morvane Varrel", "varrel", "Morvane Varrel", []],
      ["Open settings", "settings", "Settings", []],
      ["Workspace", "workspace", "Workspace", []],
    ];
    const ALL_ACTIONS = VIEWS.flatMap((v) => v[3]);

    await test("the rail switches views, shows each view's actions, and no view shows a raw not-found text", async () => {
      for (const [button, view, heading, actions] of VIEWS) {
        await rail.getByRole("button", { name: button, exact: true }).click();
        await page.locator(`.view-host[data-view="${view}"]`).waitFor();
        await page.getByRole("heading", { name: heading, exact: true }).waitFor();
        for (const action of ALL_ACTIONS) {
          const shown = (await rail.getByRole("button", { name: action, exact: true }).count()) > 0;
          assert(shown === actions.includes(action), `${action} ${shown ? "shown" : "missing"} on ${view}`);
        }
        await assertNoRawNotFound(`the ${view} view`);
      }
    });

    await test("New process opens the process design with Processes highlighted", async () => {
      await rail.getByRole("button", { name: "Processes", exact: true }).click();
      await rail.getByRole("button", { name: "New process", exact: true }).click();
      await page.locator('.view-host[data-view="process-design"]').waitFor();
      const current = await rail.locator('[aria-current="page"]').getAttribute("aria-label");
      assert(current === "Processes", `highlighted rail entry is ${current}`);
    });

    await test("Process history and Trigger history read plainly instead of a raw error", async () => {
      await rail.getByRole("button", { name: "Processes", exact: true }).click();
      await rail.getByRole("button", { name: "Process history", exact: true }).click();
      await rail.getByText("Process History", { exact: true }).waitFor();
      await assertNoRawNotFound("the process history");
      await page.keyboard.press("Escape");
      await rail.getByRole("button", { name: "Triggers", exact: true }).click();
      const loads = backend.countCalls("list_trigger_events");
      await rail.getByRole("button", { name: "Trigger history", exact: true }).click();
      await rail.getByText("Trigger History", { exact: true }).waitFor();
      await waitFor("the trigger events to load", async () => backend.countCalls("list_trigger_events") === loads + 1);
      await waitFor("the load to settle", async () => (await page.getByText("Loading history...").count()) === 0);
      await assertNoRawNotFound("the trigger history");
      // No trigger on this program: its events are met in the triggers suite.
      await rail.getByText("No trigger events yet.", { exact: true }).waitFor();
      await page.keyboard.press("Escape");
    });

    await test("the updates button opens the update panel, which reads plainly, and Escape closes it", async () => {
      await page.getByRole("button", { name: "Updates", exact: true }).click();
      const panel = page.getByRole("region", { name: "Application updates" });
      await panel.waitFor();
      await waitFor("the panel to settle", async () => (await panel.getByText("Checking for updates…").count()) === 0);
      const text = await panel.innerText();
      assert(!RAW_NOT_FOUND.test(text), `the update panel shows: ${text}`);
      if (text.includes(NOT_AVAILABLE)) {
        assert(!text.includes("Update couldn't complete"), "a missing feature reads as a failed update");
        assert((await panel.getByRole("button", { name: "Check for updates" }).count()) === 0, "Check for updates offered without updates");
      }
      await shot(page, "update-panel.png");
      await page.keyboard.press("Escape");
      await panel.waitFor({ state: "hidden" });
    });

    await suitesDone;

    await test("no page error, no console error and no content security policy violation", async () => {
      assert(pageErrors.length === 0, `page errors: ${pageErrors.join(" | ")}`);
      assert(policyViolations.length === 0, `policy violations: ${policyViolations.join(" | ")}`);
      assert(consoleErrors.length === 0, `console errors: ${consoleErrors.join(" | ")}`);
    });
  } finally {
    // The suites share the page server and the release fake.
    await suitesDone;
    await closeContext();
    await browser.close();
    await new Promise((r) => server.close(r));
    await backend.stop();
    await releases.stop();
    rmSync(noPolicy, { recursive: true, force: true });
  }

  const failed = results.filter(([, error]) => error).length;
  if (failed > 0 && backend.stderr) {
    console.log("The program's last diagnostics:");
    for (const line of backend.stderr.trimEnd().split("\n").slice(-40)) {
      console.log(`    ${line.length > 400 ? `${line.slice(0, 400)}…` : line}`);
    }
  }
  // Repeated after the diagnostics, which can push the ✗ lines out of a log's tail.
  for (const [name, error] of results.filter(([, e]) => e)) {
    // A timeout's first line does not say what it waited for; its call log does.
    const lines = String(error?.message ?? error).split("\n");
    const waited = lines.find((line) => /waiting for /.test(line))?.trim();
    console.log(`  ✗ ${name}: ${lines[0]}${waited ? ` (${waited})` : ""}`);
    const shown = lines.indexOf(SHOWN.trimEnd());
    if (shown >= 0) console.log(lines.slice(shown, shown + 16).map((line) => `      ${line}`).join("\n"));
  }
  console.log(`${results.length - failed} passed, ${failed} failed`);
  process.exitCode = failed === 0 ? 0 : 1;
}

const guard = setTimeout(() => {
  console.error(`The browser tests did not finish within ${WHOLE_RUN_MS / 1000} s.`);
  process.exit(1);
}, WHOLE_RUN_MS);
guard.unref();

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
