// Browser tests of Settings › Enterprise on a program started with a new
// data folder against the organization's service (fake on 127.0.0.1): a
// person connects with the organization's id and an account, sees what the
// sync brought, opens the portal, meets a failing sync, syncs from the Skills
// page and leaves the organization.
import { baseProgramEnv, HeadlessBackend } from "./headlessBackend.mjs";
import { FakeEnterpriseServer, PORTAL_URL } from "./fakeEnterpriseServer.mjs";

/** Runs the Settings › Enterprise tests; `h` carries the runner's helpers. */
export async function runEnterpriseSettingsSuite(h) {
  const { test, assert, waitFor, launchContext } = h;
  const org = new FakeEnterpriseServer();
  await org.start(baseProgramEnv.MORVANE_TEST_CA_FILE);
  const skill = org.archive("/dl/org-notes.zip", {
    "SKILL.md": "---\nname: org-notes\ndescription: Notes of the organization\n---\nKeep notes.\n",
  });
  const tool = "#!/bin/sh\nexit 0\n";
  const binary = org.archive("/dl/org-tool.zip", { "bin/tool": tool });
  org.publish([
    { id: "S1", kind: "skill", name: "org-notes", revision: "1", ...skill },
    {
      id: "B1", kind: "mcp_binary", name: "Org tool", revision: "1", autostart: false, ...binary,
      executable_relative_path: "bin/tool", executable_sha256: FakeEnterpriseServer.sha256(tool),
      authenticode_signed: false, publisher_policy: "observe",
    },
    {
      id: "M1", kind: "model_endpoint", name: "Org model", revision: "1", provider: "openai",
      protocol: "openai_responses", base_url: "https://127.0.0.1:9/v1", model: "gpt-5-mini",
    },
  ]);
  const backend = new HeadlessBackend();
  await backend.start(h.program, org.env());
  const { context, close } = await launchContext(backend);
  try {
    const { page, rail } = await h.openApp(context);
    await rail.getByRole("button", { name: "Open settings", exact: true }).click();
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Enterprise" }).click();
    const section = page.locator(".enterprise-section");
    const badge = section.locator('[data-testid="enterprise-badge"]');

    await test("Connect with the organization's id and an account syncs what it distributes", async () => {
      await section.getByText("No enterprise is connected.").waitFor();
      assert((await badge.innerText()) === "Not connected", "the badge does not read Not connected");
      const connect = section.getByRole("button", { name: "Connect", exact: true });
      assert(await connect.isDisabled(), "Connect is offered before the form is filled");
      await section.getByLabel("Enterprise id").fill("org-e2e");
      await section.getByLabel("Account e-mail").fill("person@example.com");
      await section.getByLabel("Account token").fill("acct-e2e-token");
      await connect.click();
      await section.getByText("Enterprise sync completed (3 artifacts).").waitFor({ timeout: 30_000 });
      await waitFor("the Connected badge", async () => (await badge.innerText()) === "Connected");
      const line = await section.locator(".enterprise-sync-line").innerText();
      assert(/^Synced \S/.test(line), `the sync line reads ${line}`);
      await section.getByText("Example Org").waitFor();
      // The unsigned program of the organization is not publisher-verified.
      await section.getByText("Publisher verification pending").waitFor();
      // The endpoint the sync brought is on the AI Model section at once.
      const sections = page.getByRole("navigation", { name: "Settings sections" });
      await sections.getByRole("button", { name: "AI Model" }).click();
      await page.getByText("Org model").first().waitFor();
      await page.getByText("Managed by enterprise").first().waitFor();
      await sections.getByRole("button", { name: "Enterprise" }).click();
    });

    await test("Open enterprise portal opens the portal's address", async () => {
      await section.getByRole("button", { name: "Open enterprise portal" }).click();
      await waitFor("the portal to open", async () => backend.openedUrls.includes(PORTAL_URL));
    });

    await test("a failing Sync now says the connection needs attention", async () => {
      org.failManifests = 1;
      await section.getByRole("button", { name: "Sync now" }).click();
      await section.getByText("Manifest service is unavailable").first().waitFor({ timeout: 30_000 });
      await waitFor("the Needs attention badge", async () => (await badge.innerText()) === "Needs attention");
      await section.getByText("Sync needs attention").waitFor();
    });

    await test("Sync enterprise on the Skills page syncs and lists the organization's skill", async () => {
      await rail.getByRole("button", { name: "Skills", exact: true }).click();
      const sidebar = page.getByRole("complementary", { name: "Skill list" });
      await sidebar.getByRole("button", { name: /org-notes/ }).waitFor();
      await sidebar.getByRole("button", { name: "Sync enterprise" }).click();
      await page.getByText("Synced 3 enterprise artifacts.").waitFor({ timeout: 30_000 });
      await rail.getByRole("button", { name: "Open settings", exact: true }).click();
      await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Enterprise" }).click();
      await waitFor("the Connected badge again", async () => (await badge.innerText()) === "Connected");
    });

    await test("Exit enterprise asks first, then removes the connection", async () => {
      await section.getByRole("button", { name: "Exit enterprise" }).click();
      await section.getByText("Remove enterprise artifacts?").waitFor();
      await section.getByRole("button", { name: "Confirm exit" }).click();
      await section.getByText("Enterprise connection removed.").waitFor({ timeout: 30_000 });
      await waitFor("the Not connected badge", async () => (await badge.innerText()) === "Not connected");
      await section.getByText("No enterprise is connected.").waitFor();
    });
  } finally {
    await close();
    await backend.stop();
    await org.stop();
  }
}
