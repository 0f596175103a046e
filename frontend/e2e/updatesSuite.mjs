// Browser tests of the update panel on programs that reach a release
// service on 127.0.0.1: a newer release is offered, downloaded, verified and
// staged, and installed once no unsent message vetoes it (the installer is
// the tests' recording stand-in, which notes how it was started); a managed
// machine hands updates to its organization.
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { HeadlessBackend } from "./headlessBackend.mjs";
import { FakeReleaseServer, INSTALLER_PATH } from "./releaseFake.mjs";

/** Runs the update tests; `h` carries the runner's helpers. */
export async function runUpdatesSuite(h) {
  const { test, assert, waitFor, launchContext, watchPage, appUrl } = h;
  // Built beside the program in the C++ test build.
  const recordingInstaller =
    process.env.MORVANE_RECORDING_INSTALLER || join(dirname(h.program), "..", "tests", "support", "recording-installer-a");
  const releases = new FakeReleaseServer("0.2.0", readFileSync(recordingInstaller));
  await releases.start();
  const work = mkdtempSync(join(tmpdir(), "morvane-e2e-policy-"));
  const record = join(work, "installer-record.json");
  const openPanel = async (backend) => {
    const { context, close } = await launchContext(backend);
    const page = context.pages()[0] ?? (await context.newPage());
    h.setFailurePage(page);
    watchPage(page);
    await page.goto(appUrl);
    return { page, close };
  };
  try {
    const backend = new HeadlessBackend();
    await backend.start(h.program, {
      ...releases.env(),
      MORVANE_TEST_POLICY_FILE: join(work, "none.json"),
      MORVANE_TEST_INSTALLER_RECORD: record,
    });
    const { page, close } = await openPanel(backend);
    try {
      await test("a newer release is offered, downloaded on request and waits ready to restart", async () => {
        const button = page.getByRole("button", { name: "Update available", exact: true });
        await button.waitFor();
        await button.click();
        const panel = page.getByRole("region", { name: "Application updates" });
        await panel.getByText("An update is available · 0.2.0").waitFor();
        await panel.getByText("What's new").waitFor();
        assert(!releases.paths.includes(INSTALLER_PATH), "the automatic check downloaded the installer");
        await panel.getByRole("button", { name: "Download update" }).click();
        await panel.getByText("Ready to restart · 0.2.0").waitFor();
        await panel.getByRole("button", { name: "Install and restart" }).waitFor();
        assert(releases.paths.filter((p) => p === INSTALLER_PATH).length === 1, `requests: ${releases.paths.join(", ")}`);
        const staged = await backend.call("get_desktop_update", {});
        assert(staged.ok && staged.value.phase === "ready", `get_desktop_update: ${JSON.stringify(staged)}`);
        await h.shot(page, "update-ready.png");
        await page.keyboard.press("Escape");
      });

      await test("unsent composer text vetoes Install and restart; once cleared the installer starts and the program ends", async () => {
        const composer = page.getByRole("textbox", { name: "Message" });
        await composer.fill("Half-written thought");
        const panel = page.getByRole("region", { name: "Application updates" });
        await page.getByRole("button", { name: "Update ready", exact: true }).click();
        await panel.getByRole("button", { name: "Install and restart" }).click();
        await panel.getByText("Send or clear your unsent message before restarting to update.").waitFor();
        assert(backend.countCalls("apply_desktop_update") === 0, "the update was applied despite the unsent message");
        assert(!existsSync(record), "the installer started despite the unsent message");
        await page.keyboard.press("Escape");
        await composer.fill("");
        await page.getByRole("button", { name: "Update ready", exact: true }).click();
        await panel.getByRole("button", { name: "Install and restart" }).click();
        await waitFor("the installer to start", async () => existsSync(record));
        const started = JSON.parse(readFileSync(record, "utf8"));
        assert(JSON.stringify(started.arguments) === JSON.stringify(["/P", "/UPDATE", "/R"]), `arguments: ${JSON.stringify(started)}`);
        assert(started.marker === "build-a" && started.sessionLeader, `installer record: ${JSON.stringify(started)}`);
        await waitFor("the program to exit", async () => backend.exitStatus !== null);
        assert(backend.exitStatus === 0, `the program exited with status ${backend.exitStatus}`);
      });
    } finally {
      await close();
      await backend.stop();
    }

    const policy = join(work, "policies.json");
    writeFileSync(policy, JSON.stringify({ DisableAppUpdates: 1 }));
    const managed = new HeadlessBackend();
    await managed.start(h.program, { ...releases.env(), MORVANE_TEST_POLICY_FILE: policy });
    const before = releases.paths.length;
    const second = await openPanel(managed);
    try {
      await test("a managed machine names its IT team and offers no check", async () => {
        await second.page.getByRole("button", { name: "Updates", exact: true }).click();
        const panel = second.page.getByRole("region", { name: "Application updates" });
        await panel.getByText("Your IT team delivers updates through Company Portal.").waitFor();
        await panel.getByText("Managed by your organization").waitFor();
        assert((await panel.getByRole("button", { name: "Check for updates" }).count()) === 0, "Check for updates is offered");
        await waitFor("the page to settle", async () => managed.countCalls("get_desktop_update") >= 1);
        assert(managed.countCalls("check_desktop_update") === 0, "the page checked although updates are managed");
        assert(releases.paths.length === before, "the managed program asked the release service");
        await second.page.keyboard.press("Escape");
      });
    } finally {
      await second.close();
      await managed.stop();
    }
  } finally {
    await releases.stop();
    rmSync(work, { recursive: true, force: true });
  }
}
