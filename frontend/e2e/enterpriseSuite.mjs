// Browser tests of publishing to the organization on a program connected, as
// an owner, to the enterprise service fake: the board editor's Publish sends
// the saved process and says so, Run tests runs the service's planned steps
// within the suite's limits, and the Skills page publishes a skill and then
// offers to publish an update of it.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { HeadlessBackend, baseProgramEnv } from "./headlessBackend.mjs";
import { FakeEnterpriseServer } from "./enterpriseFake.mjs";
import { FAKE_API_KEY, FakeProvider, finalResponseAnswer, heldAnswer } from "./fakeProvider.mjs";

const ACCOUNT_TOKEN = "acct-e2e-token";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Runs the enterprise publishing tests; `h` carries the runner's helpers. */
export async function runEnterpriseSuite(h) {
  const { test, assert, waitFor, launchContext } = h;
  const service = new FakeEnterpriseServer(ACCOUNT_TOKEN, "owner");
  await service.start();
  // Two model endpoints, each its own provider, so that every held call
  // tells which endpoint it was made on.
  const providers = { a: new FakeProvider(), b: new FakeProvider() };
  const baseUrls = { a: await providers.a.start(), b: await providers.b.start() };
  const backend = new HeadlessBackend();
  // The release service of the page's update check stays trusted too.
  await backend.start(h.program, service.env(baseProgramEnv.MORVANE_TEST_CA_FILE));
  let close = async () => undefined;
  try {
    await backend.send("save_enterprise_account", { input: { email: "owner@example.com", token: ACCOUNT_TOKEN } });
    await backend.send("connect_enterprise", { input: { enterpriseId: "e1" } });
    const launched = await launchContext(backend);
    close = launched.close;
    const { page, rail } = await h.openApp(launched.context);
    const ask = (cmd, args) =>
      backend.send(cmd, args).catch((failure) => {
        throw new Error(`${cmd}: ${JSON.stringify(failure)}`);
      });

    await test("enterprise: the board editor's Publish sends the saved process and flashes that it was published", async () => {
      const snapshot = {
        nodes: [
          { id: "terminal-start", type: "terminal", label: "Start", x: 80, y: 40 },
          { id: "terminal-stop", type: "terminal", label: "Stop", x: 80, y: 500 },
        ],
        edges: [{ id: "e-1", from: "terminal-start", to: "terminal-stop", fromAnchor: "bottom", toAnchor: "top" }],
      };
      const draft = await backend.send("create_process_draft", { input: { title: "Quarterly report", snapshot } });
      const processId = draft.processId ?? draft.id;
      await backend.send("save_process_version", { id: processId });
      const hub = page.getByRole("region", { name: "Processes" });
      const designer = page.getByRole("region", { name: "Process design" });
      await rail.getByRole("button", { name: "Processes", exact: true }).click();
      await hub.getByRole("button", { name: "Refresh", exact: true }).click();
      await hub.getByRole("article", { name: "Quarterly report" }).getByRole("button", { name: "Edit", exact: true }).click();
      await designer.waitFor();
      await designer.getByRole("button", { name: "Publish", exact: true }).click();
      await designer.locator(".flash").getByText('"Quarterly report" published to enterprise.', { exact: true }).waitFor();
      const sent = service.requestsTo("processes/publish");
      assert(sent.length === 1, `${sent.length} publish requests`);
      const body = JSON.parse(sent[0].body.toString("utf8"));
      assert(body.source_process_id === processId && body.resource_id === null, `sent: ${JSON.stringify(body).slice(0, 300)}`);
      const list = await backend.send("list_processes", {});
      const row = list.find((p) => p.id === processId);
      assert(row?.managedBy === "enterprise_publisher", `the process reads ${JSON.stringify(row)}`);
    });

    await test("enterprise: Run tests runs each step once, keeps a result the service refused three times and sends it again on Run", async () => {
      const processes = await backend.send("list_processes", {});
      const published = processes.find((p) => p.title === "Quarterly report");
      assert(published?.managedResourceId, `no published process: ${JSON.stringify(processes)}`);
      const runStep = (id) => ({
        step_id: id,
        case_id: `case-${id}`,
        case_type: "run",
        assertions: [{ field_id: "run_status", operator: "run_status", expected_value: "success" }],
      });
      service.qualityPrepare = {
        run: { id: "qrun/1" },
        process: { id: published.managedResourceId },
        suite: { name: "Smoke", max_parallelism: 1, max_total_parallelism: 2 },
        manifest: { steps: [runStep("s1"), runStep("s2")] },
        counters: { total: 2 },
        enterpriseUrl: "https://example.com",
      };
      service.stepFailures = { s2: 3 };
      const runsBefore = (await backend.send("list_process_runs", {})).length;
      const hub = page.getByRole("region", { name: "Processes" });
      await rail.getByRole("button", { name: "Processes", exact: true }).click();
      await hub.getByRole("button", { name: "Refresh", exact: true }).click();
      await hub.getByRole("article", { name: "Quarterly report" }).getByRole("button", { name: "Open process actions" }).click();
      await page.getByRole("menuitem", { name: "Run tests", exact: true }).click();
      const dialog = page.getByRole("dialog", { name: "Run tests" });
      await dialog.getByText("Planned steps", { exact: true }).waitFor();
      const prepared = JSON.parse(service.requestsTo("quality/runs/prepare")[0].body.toString("utf8"));
      assert(prepared.process_resource_id === published.managedResourceId && prepared.suite_id === "", JSON.stringify(prepared));

      await dialog.getByRole("button", { name: "Run", exact: true }).click();
      await dialog
        .getByText("1 result could not be sent. Run again to retry delivery without rerunning those tests.", { exact: true })
        .waitFor();
      const first = service.requestsTo("quality/runs/qrun%2F1/steps/s1");
      assert(first.length === 1, `${first.length} submissions of s1`);
      assert(service.requestsTo("quality/runs/qrun%2F1/steps/s2").length === 3, "s2 was not tried three times");
      const sent = JSON.parse(first[0].body.toString("utf8"));
      assert(sent.status === "passed" && sent.local_process_run_id.startsWith("prun-"), JSON.stringify(sent).slice(0, 300));
      assert((await backend.send("list_process_runs", {})).length === runsBefore + 2, "each step ran once");

      await dialog.getByRole("button", { name: "Run", exact: true }).click();
      await dialog.getByRole("button", { name: "View report", exact: true }).waitFor();
      assert(service.requestsTo("quality/runs/qrun%2F1/steps/s2").length === 4, "s2 was not sent again");
      assert(service.requestsTo("quality/runs/qrun%2F1/complete").length === 1, "the run was not completed");
      assert((await backend.send("list_process_runs", {})).length === runsBefore + 2, "a delivered retry ran its test again");
      await dialog.getByRole("button", { name: "Cancel", exact: true }).click();
    });

    await test("enterprise: Run tests on two endpoints runs at most 2 steps per endpoint and 3 in all, and completes", async () => {
      const settings = await ask("get_settings", {});
      const endpoint = (key) => ({
        id: `fake-${key}`,
        name: `Fake ${key}`,
        provider: "openai",
        baseUrl: baseUrls[key],
        model: `model-${key}`,
        configJson: JSON.stringify({ countInputTokens: false }),
        apiKey: FAKE_API_KEY,
      });
      await ask("save_model_settings", {
        input: {
          expectedRevision: settings?.sectionRevisions?.models ?? 0,
          activeModelEndpointId: "fake-a",
          modelEndpoints: [endpoint("a"), endpoint("b")],
        },
      });
      // The organization's copies of the two endpoints, as its model sync installs them.
      execFileSync("sqlite3", [
        join(backend.dataHome, "com.morvane.desktop", "morvane-v05.sqlite"),
        `UPDATE model_endpoints SET managed_by = 'enterprise', managed_resource_id = 'mres-' || substr(id, 6) WHERE id IN ('fake-a', 'fake-b');`,
      ]);
      const score = { id: "o-score", name: "Score", dataType: "text", isArray: false, required: true, description: "", children: [] };
      const snapshot = {
        nodes: [
          { id: "terminal-start", type: "terminal", label: "Start", x: 80, y: 40 },
          {
            id: "score",
            type: "process",
            label: "Score it",
            x: 80,
            y: 240,
            processSettings: {
              description: "Score it",
              outputs: [score],
              modelEndpointId: "fake-a",
              mcpConfig: { mode: "blacklist", items: [] },
              a2aConfig: { mode: "blacklist", items: [] },
            },
          },
          { id: "terminal-stop", type: "terminal", label: "Stop", x: 80, y: 500 },
        ],
        edges: [
          { id: "e-1", from: "terminal-start", to: "score", fromAnchor: "bottom", toAnchor: "top" },
          { id: "e-2", from: "score", to: "terminal-stop", fromAnchor: "bottom", toAnchor: "top" },
        ],
      };
      const draft = await ask("create_process_draft", { input: { title: "Scored summary", snapshot } });
      const processId = draft.processId ?? draft.id;
      await ask("save_process_version", { id: processId });
      await ask("publish_process_to_enterprise", { id: processId });
      const published = (await ask("list_processes", {})).find((p) => p.id === processId);
      assert(published?.managedResourceId, `not published: ${JSON.stringify(published)}`);

      // Single-node and whole-run cases mixed; more steps on one endpoint than
      // its limit, so that it keeps steps waiting once the other has none.
      const assertions = [{ field_id: "o-score", field_name: "Score", node_id: "score", operator: "equals", expected_value: "ok" }];
      const step = (key, n, caseType) => ({
        step_id: `${key}${n}`,
        case_id: `case-${n}`,
        case_type: caseType,
        ...(caseType === "node" ? { node_id: "score" } : {}),
        model_endpoint_resource_id: `mres-${key}`,
        input_values: {},
        assertions,
      });
      const steps = [
        ...[step("a", 1, "node"), step("a", 2, "run"), step("a", 3, "node"), step("a", 4, "run")],
        ...[step("b", 1, "run"), step("b", 2, "node")],
      ];
      service.qualityPrepare = {
        run: { id: "qrun-par" },
        process: { id: published.managedResourceId },
        suite: { name: "Parallel", max_parallelism: 2, max_total_parallelism: 3 },
        manifest: { steps },
        counters: { total: steps.length },
        enterpriseUrl: "https://example.com",
      };

      // The peaks are taken as each call arrives. B's calls are answered
      // first: once B has no steps left, A must still stay within its own limit.
      const peak = { a: 0, b: 0, all: 0 };
      const heldNow = () => providers.a.held.length + providers.b.held.length;
      for (const [key, provider] of Object.entries(providers)) {
        provider.clear();
        provider.enqueue(...steps.filter((s) => s.model_endpoint_resource_id === `mres-${key}`).map(() => heldAnswer()));
        provider.onHold = () => {
          peak[key] = Math.max(peak[key], provider.held.length);
          peak.all = Math.max(peak.all, heldNow());
        };
      }

      const hub = page.getByRole("region", { name: "Processes" });
      await rail.getByRole("button", { name: "Processes", exact: true }).click();
      await hub.getByRole("button", { name: "Refresh", exact: true }).click();
      await hub.getByRole("article", { name: "Scored summary" }).getByRole("button", { name: "Open process actions" }).click();
      await page.getByRole("menuitem", { name: "Run tests", exact: true }).click();
      const dialog = page.getByRole("dialog", { name: "Run tests" });
      const planned = async (label) =>
        (await dialog.locator(".cell").filter({ has: page.getByText(label, { exact: true }) }).locator("dd").innerText()).trim();
      await dialog.getByText("Maximum active steps", { exact: true }).waitFor();
      const shown = [];
      for (const label of ["Model endpoints", "Per-model parallelism", "Global parallelism", "Maximum active steps"]) {
        shown.push(await planned(label));
      }
      assert(JSON.stringify(shown) === JSON.stringify(["2", "2", "3", "3"]), `the plan reads ${JSON.stringify(shown)}`);

      try {
        await dialog.getByRole("button", { name: "Run", exact: true }).click();
        const unanswered = { a: 4, b: 2 };
        for (let answered = 0; answered < steps.length; answered += 1) {
          // What the limits allow once the finished steps have handed back their slots.
          const expected = Math.min(3, Math.min(2, unanswered.a) + Math.min(2, unanswered.b));
          await waitFor(`${expected} held model calls`, async () => heldNow() >= expected);
          // Room for a call beyond the limits to arrive before any slot frees.
          await sleep(400);
          assert(heldNow() === expected && peak.a <= 2 && peak.b <= 2 && peak.all <= 3, `${heldNow()} held, peaks ${JSON.stringify(peak)}`);
          const key = providers.b.held.length > 0 ? "b" : "a";
          assert(providers[key].answerHeld(finalResponseAnswer({ Score: "ok" })), `no held call on ${key}`);
          unanswered[key] -= 1;
        }
        await dialog.getByRole("button", { name: "View report", exact: true }).waitFor();
        assert(peak.a === 2 && peak.b <= 2 && peak.all === 3, `peaks: ${JSON.stringify(peak)}`);
        const calls = [providers.a.requests.length, providers.b.requests.length];
        assert(calls[0] === 4 && calls[1] === 2, `model calls per endpoint: ${calls}`);
        for (const { step_id: id } of steps) {
          const sent = service.requestsTo(`quality/runs/qrun-par/steps/${id}`);
          assert(sent.length === 1, `${sent.length} submissions of ${id}`);
          const body = JSON.parse(sent[0].body.toString("utf8"));
          assert(body.status === "passed" && body.model_endpoint_resource_id === `mres-${id[0]}`, `${id} sent ${JSON.stringify(body).slice(0, 300)}`);
        }
        assert(service.requestsTo("quality/runs/qrun-par/complete").length === 1, "the run was not completed");
        await dialog.getByRole("button", { name: "Cancel", exact: true }).click();
      } finally {
        // A failure leaves no call held and no dialog over the next test.
        for (const provider of Object.values(providers)) {
          provider.onHold = null;
          provider.releaseHeld();
        }
        if (await dialog.isVisible()) {
          const stop = dialog.getByRole("button", { name: "Stop", exact: true });
          if (await stop.isVisible()) await stop.click().catch(() => undefined);
          await dialog.getByRole("button", { name: "Cancel", exact: true }).click().catch(() => undefined);
        }
      }
    });

    await test("enterprise: the Skills page publishes a skill, says so, and then offers Publish update", async () => {
      await backend.send("save_skill", {
        input: { metadataYaml: 'name: "team-notes"\ndescription: "Notes for the team"', body: "# Notes\nKeep them short.\n", enabled: true },
      });
      await rail.getByRole("button", { name: "Skills", exact: true }).click();
      const sidebar = page.getByRole("complementary", { name: "Skill list" });
      const editor = page.getByRole("region", { name: "Skill editor" });
      await sidebar.getByRole("button", { name: "Refresh", exact: true }).click();
      await sidebar.getByRole("button", { name: /team-notes/ }).click();
      await editor.getByRole("heading", { name: "team-notes" }).waitFor();
      await editor.getByRole("button", { name: "Publish", exact: true }).click();
      await editor.getByText("Skill published to enterprise.", { exact: true }).waitFor();
      await editor.getByRole("button", { name: "Publish update", exact: true }).waitFor();
      const first = service.requestsTo("skills/publish");
      assert(first.length === 1 && first[0].contentType.startsWith("multipart/form-data"), `requests: ${first.length}`);
      assert(!first[0].body.toString("latin1").includes('name="resource_id"'), "the first publish names a resource id");

      await editor.getByRole("button", { name: "Publish update", exact: true }).click();
      await waitFor("the update to be sent", async () => service.requestsTo("skills/publish").length === 2);
      await editor.getByRole("button", { name: "Publish update", exact: true }).waitFor();
      const update = service.requestsTo("skills/publish")[1].body.toString("latin1");
      assert(/name="resource_id"\r\n\r\nskill-res-/.test(update), "the update does not name the published skill");
    });
  } finally {
    await close();
    await backend.stop();
    await service.stop();
    await providers.a.stop();
    await providers.b.stop();
  }
}
