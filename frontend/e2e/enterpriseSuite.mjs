// Browser tests of publishing to the organization on a program connected, as
// an owner, to the enterprise service fake: the board editor's Publish sends
// the saved process and says so, and the Skills page publishes a skill and
// then offers to publish an update of it.
import { HeadlessBackend, baseProgramEnv } from "./headlessBackend.mjs";
import { FakeEnterpriseServer } from "./enterpriseFake.mjs";

const ACCOUNT_TOKEN = "acct-e2e-token";

/** Runs the enterprise publishing tests; `h` carries the runner's helpers. */
export async function runEnterpriseSuite(h) {
  const { test, assert, waitFor, launchContext } = h;
  const service = new FakeEnterpriseServer(ACCOUNT_TOKEN, "owner");
  await service.start();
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
  }
}
