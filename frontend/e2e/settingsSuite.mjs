// Browser tests of the settings page on a program started with a new data
// folder: a person goes from nothing configured to a streamed answer, grants
// a prepared folder through the test build's scripted dialogs, switches tool
// policies and clears chat history.
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { HeadlessBackend } from "./headlessBackend.mjs";
import { FAKE_API_KEY, FakeProvider, textAnswer } from "./fakeProvider.mjs";

const SAVED_KEY_SUFFIX = "(saved — type a new key to replace)";

function filesUnder(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? filesUnder(path) : [path];
  });
}

/** Runs the settings tests; `h` carries the runner's helpers. */
export async function runSettingsSuite(h) {
  const { test, assert, waitFor, launchContext, watchPage, appUrl } = h;
  const names = [
    "a failed send offers the model settings, whose save rules name the first missing item",
    "a saved endpoint clears the banner, the unsent message waits in the composer, the endpoint answers in chat and its key appears nowhere",
    "a second page saving after the first shows the revision conflict and keeps its edits",
    "Files & Folders grants a prepared folder, changes its tier and removes it",
    "Load from start and Auto-allow writes update the tool policy",
    "Delete Chat history removes the conversation",
    "Tools (MCP) refuses a path as a command, registers a server whose secret stays out of replies, sets its tool policy and deletes it",
    "Tools (MCP) starts a server, shows its status and tools, and stops it",
    "Agents (A2A) refuses a plain-HTTP card on the network, registers an agent whose header stays secret, sets its tool policy and shows a failed test",
  ];
  const work = mkdtempSync(join(tmpdir(), "morvane-e2e-settings-"));
  const script = join(work, "dialogs.txt");
  writeFileSync(script, "");
  const backend = new HeadlessBackend();
  await backend.start(h.program, { MORVANE_TEST_DIALOG_SCRIPT: script });
  const provider = new FakeProvider();
  const baseUrl = await provider.start();
  const { context, close } = await launchContext(backend);
  try {
    const { page, rail } = await h.openApp(context);
    const composer = page.getByRole("textbox", { name: "Message" });
    const sections = page.getByRole("navigation", { name: "Settings sections" });
    const note = (text) => page.locator(".settings-note", { hasText: text });
    const panel = page.locator(".details-panel");

    await test(names[0], async () => {
      await page.getByRole("heading", { name: "What should we do?" }).waitFor();
      // The composer has the focus from the start: typing needs no click.
      await waitFor("the composer's focus", async () =>
        (await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))) === "Message");
      await page.keyboard.type("Hello there");
      await composer.press("Enter");
      await page.getByRole("button", { name: "Open AI Model settings" }).click();
      await page.locator('.view-host[data-view="settings"]').waitFor();
      assert((await sections.locator('[aria-current="page"]').innerText()) === "AI Model", "Settings did not open at AI Model");
      await page.getByText("Add an endpoint to get started.").waitFor();

      const save = page.getByRole("button", { name: "Save changes" }).first();
      await save.click();
      await note("At least one model endpoint is required.").waitFor();

      await page.getByRole("button", { name: "Add endpoint" }).click();
      await page.getByRole("menuitem", { name: /^OpenAI/ }).click();
      await panel.waitFor();
      const field = (label) => panel.getByLabel(label, { exact: true });
      const saveInPanel = panel.getByRole("button", { name: "Save changes" });
      await field("Name").fill("Work");
      await field("Base URL").fill("");
      await saveInPanel.click();
      await note("Work requires base URL, model, and API key before model settings can be saved.").waitFor();
      await field("Base URL").fill(baseUrl);
      await field("API key").fill(FAKE_API_KEY);
      await saveInPanel.click();
      await note("Work requires a model before model settings can be saved.").waitFor();
      await field("Model").fill("fake-model");
      await panel.getByText("Advanced").click();
      await field("Config JSON").fill("[1");
      await saveInPanel.click();
      await note("Work has invalid config JSON.").waitFor();
      await field("Config JSON").fill(JSON.stringify({ countInputTokens: false }));
      await field("Enabled").uncheck();
      await saveInPanel.click();
      await note("The active model endpoint must be enabled.").waitFor();
      await field("Enabled").check();
      await h.shot(page, "settings-endpoint.png");
    });

    await test(names[1], async () => {
      const banner = page.locator(".error-banner");
      assert((await banner.count()) === 1, "the refusal's banner is gone before the endpoint was saved");
      await panel.getByRole("button", { name: "Save changes" }).click();
      await note("Model endpoints saved.").waitFor();
      // Saving the endpoint is the next action: the refusal's banner goes.
      await banner.waitFor({ state: "detached" });
      await page.getByRole("button", { name: "Open Work settings" }).click();
      const key = panel.getByLabel("API key", { exact: true });
      assert((await key.inputValue()) === "", "the key field still holds the key");
      const placeholder = await key.getAttribute("placeholder");
      assert(placeholder?.endsWith(SAVED_KEY_SUFFIX), `placeholder ${placeholder}`);
      await page.keyboard.press("Escape");
      await panel.waitFor({ state: "hidden" });

      const values = await page.$$eval("input, textarea", (nodes) => nodes.map((n) => n.value));
      assert(!values.some((v) => v.includes(FAKE_API_KEY)), "a field shows the key");
      assert(!(await page.content()).includes(FAKE_API_KEY), "the page holds the key");
      const settings = await backend.call("get_settings", {});
      assert(settings.ok && !JSON.stringify(settings.value).includes(FAKE_API_KEY), "get_settings answers the key");
      assert(settings.value.modelEndpoints[0].apiKeyConfigured === true, "the key was not stored");
      for (const file of filesUnder(backend.dataHome)) {
        assert(!readFileSync(file).includes(FAKE_API_KEY), `${file} holds the key`);
      }

      provider.enqueue(textAnswer(["Hello ", "from ", "your settings."]));
      await rail.getByRole("button", { name: "Workspace", exact: true }).click();
      // The refused message waited in the composer through the visit to Settings.
      await composer.waitFor();
      assert((await composer.inputValue()) === "Hello there", `the composer holds ${JSON.stringify(await composer.inputValue())}`);
      await composer.fill("Say hello");
      await composer.press("Enter");
      await page.locator(".transcript").getByText("Hello from your settings.").waitFor({ timeout: 30000 });
      assert((await page.locator(".error-banner").count()) === 0, `error banner: ${await page.locator(".error-banner").allInnerTexts()}`);
    });

    await test(names[2], async () => {
      const second = await context.newPage();
      watchPage(second);
      try {
        await second.goto(appUrl);
        await second.getByRole("navigation", { name: "Main navigation" }).getByRole("button", { name: "Open settings" }).click();
        await second.getByRole("button", { name: "Open Work settings" }).waitFor();

        await rail.getByRole("button", { name: "Open settings" }).click();
        await page.getByRole("button", { name: "Open Work settings" }).click();
        await panel.getByLabel("Name", { exact: true }).fill("Work A");
        await panel.getByRole("button", { name: "Save changes" }).click();
        await note("Model endpoints saved.").waitFor();
        await page.keyboard.press("Escape");

        await second.getByRole("button", { name: "Open Work settings" }).click();
        const secondPanel = second.locator(".details-panel");
        await secondPanel.getByLabel("Name", { exact: true }).fill("Work B");
        await secondPanel.getByRole("button", { name: "Save changes" }).click();
        const conflict = second.locator(".settings-note", { hasText: "revision conflict" });
        await conflict.waitFor();
        console.log(`      conflict shown as: ${await conflict.innerText()}`);
        assert((await secondPanel.getByLabel("Name", { exact: true }).inputValue()) === "Work B", "the form lost its edits");
        await h.shot(second, "settings-conflict.png");
      } finally {
        await second.close();
      }
    });

    const openCard = async (title) => {
      await page.getByRole("button", { name: `Open ${title} connection settings` }).click();
      await page.getByRole("dialog", { name: title }).waitFor();
      return page.getByRole("dialog", { name: title });
    };

    await test(names[3], async () => {
      await sections.getByRole("button", { name: "Connections" }).click();
      const files = await openCard("Files & Folders");
      const grants = async () => {
        const settings = await backend.call("get_settings", {});
        assert(settings.ok, `get_settings: ${JSON.stringify(settings.error)}`);
        return settings.value.fileAccessGrants;
      };
      // The built-in files folder is locked.
      const builtIn = (await grants()).find((g) => g.builtIn);
      assert(builtIn, "no built-in files folder");
      const lock = files.getByRole("listitem", { name: builtIn.displayPath, exact: true }).getByRole("button", { name: "Built-in folder · cannot be removed" });
      assert((await lock.getAttribute("title")) === "Built-in folder · cannot be removed", "the lock has no title");
      assert(await lock.isDisabled(), "the lock can be pressed");
      assert((await files.getByRole("listitem", { name: builtIn.displayPath, exact: true }).getByRole("button", { name: "Remove access" }).count()) === 0, "the built-in folder can be removed");
      const first = mkdtempSync(join(work, "grant-a-"));
      const second = mkdtempSync(join(work, "grant-b-"));
      await files.getByLabel("Include subfolders for new folder entries").uncheck();
      writeFileSync(script, `${first}\n`);
      await files.getByRole("button", { name: "Add folder" }).click();
      await note("Folder access saved.").waitFor();
      const added = (await grants()).find((g) => g.path === first);
      assert(added && added.recursive === false && added.kind === "folder" && added.owner === "user", `grant: ${JSON.stringify(added)}`);

      await files.getByLabel(`Access tier for ${added.displayPath}`).selectOption("write");
      await note("Access tier saved.").waitFor();
      assert((await grants()).find((g) => g.path === first)?.tier === "write", "the tier did not change");

      writeFileSync(script, `${second}\n`);
      await files.getByRole("button", { name: "Add folder" }).click();
      await note("Folder access saved.").waitFor();
      const item = files.getByRole("listitem", { name: added.displayPath, exact: true });
      await item.getByRole("button", { name: "Remove access" }).click();
      await item.getByText("Remove?").waitFor();
      await item.getByRole("button", { name: "Remove", exact: true }).click();
      await note("Folder access removed.").waitFor();
      const sent = backend.lastArgs.get("save_file_access").input.fileAccessGrants;
      assert(sent.length === 1 && sent[0].path === second && sent[0].recursive === false, `sent ${JSON.stringify(sent)}`);
      await h.shot(page, "settings-files.png");

      await page.keyboard.press("Escape");
      await files.waitFor({ state: "hidden" });
      const focused = await page.evaluate(() => document.activeElement?.getAttribute("aria-label"));
      assert(focused === "Open Files & Folders connection settings", `focus is on ${focused}`);
    });

    await test(names[4], async () => {
      const policy = async () => (await backend.call("get_settings", {})).value.toolPolicy;
      const archives = await openCard("Archives");
      await archives.getByRole("switch", { name: "Load from start" }).click();
      await note("Tool policy saved.").waitFor();
      const loaded = (await policy()).loadFromStartIds;
      assert(loaded.includes("internal:archives") && loaded.join() === [...loaded].sort().join(), `loadFromStartIds ${loaded}`);
      await page.keyboard.press("Escape");

      const word = await openCard("Microsoft Word");
      // The card settles on the back end's real Office state (Writer installed
      // or not): it stops checking.
      await word.locator(".details-status", { hasText: "Checking" }).waitFor({ state: "hidden" });
      await word.getByRole("switch", { name: "Auto-allow writes" }).click();
      await note("Tool policy saved.").waitFor();
      assert((await policy()).autoAllowWriteIds.includes("internal:word"), "internal:word is not auto-allowed");
      assert((await page.locator(".error-banner").count()) === 0, "the Office state shows an error banner");
      await page.keyboard.press("Escape");
    });

    await test(names[5], async () => {
      const conversationId = backend.lastArgs.get("send_message").conversationId;
      const stats = await backend.call("get_workspace_data_stats", {});
      const count = stats.value.counts.find((c) => c.scope === "conversations").rowCount;
      await sections.getByRole("button", { name: "Data" }).click();
      const row = page.getByRole("listitem", { name: "Chat history" });
      await row.getByRole("button", { name: "Delete Chat history" }).click();
      await row.getByText(`${count} records. This cannot be undone.`).waitFor();
      await row.getByRole("button", { name: "Delete", exact: true }).click();
      const removed = page.locator(".settings-note", { hasText: /^Removed \d+ rows from conversations\.$/ });
      await removed.waitFor();
      const rows = Number((await removed.innerText()).match(/\d+/)[0]);
      assert(rows >= count, `removed ${rows} rows of ${count} conversations`);
      const listed = await backend.call("list_conversations", {});
      assert(listed.ok && !listed.value.some((c) => c.id === conversationId), "the conversation is still listed");
      await rail.getByRole("button", { name: "Workspace", exact: true }).click();
      await page.getByRole("button", { name: "History", exact: true }).click();
      // The page starts a fresh conversation once the purge leaves none, so the list is read again.
      await waitFor(
        "the history to follow the purge",
        async () => (await page.locator(".history-item").count()) === (await backend.call("list_conversations", {})).value.length,
      );
      await page.keyboard.press("Escape");
      assert((await page.locator(".transcript").getByText("Say hello").count()) === 0, "the old conversation is still shown");
    });

    await test(names[6], async () => {
      const secret = "k-e2e-7Qz";
      await rail.getByRole("button", { name: "Open settings" }).click();
      await sections.getByRole("button", { name: "Tools (MCP)" }).click();
      const section = page.locator(".mcp-section");
      await section.getByText("No tool servers yet. Click 'Add server' to register one.").waitFor();
      await section.getByRole("button", { name: "Add server" }).click();
      await section.getByText("New MCP server").waitFor();
      await section.getByLabel("Name", { exact: true }).fill("fs");
      await section.getByPlaceholder("npx").fill("C:\\tools\\npx.exe");
      await section.getByRole("button", { name: "Register server" }).click();
      await section.getByRole("alert").getByText("Enter a command name from PATH, or choose Local executable for a file path.").waitFor();
      assert(!backend.lastArgs.has("save_mcp_server"), "a refused form reached the back end");

      await section.getByPlaceholder("npx").fill("npx");
      await section.getByRole("button", { name: "Add variable" }).click();
      await section.getByLabel("Variable name").fill("API_KEY");
      await section.getByLabel("Secret", { exact: true }).check();
      await section.getByLabel("Variable value").fill(secret);
      await section.getByRole("button", { name: "Register server" }).click();
      await section.getByText("MCP server registered.").waitFor();
      const listed = await backend.call("list_mcp_servers", {});
      assert(listed.ok && listed.value.length === 1, `list_mcp_servers: ${JSON.stringify(listed)}`);
      assert(listed.value[0].variables[0].configured === true, "the secret is not configured");
      assert(!JSON.stringify(listed.value).includes(secret), "the listing carries the secret");
      for (const file of filesUnder(backend.dataHome)) {
        assert(!readFileSync(file).includes(secret), `${file} holds the secret`);
      }

      const row = section.getByRole("listitem", { name: "fs" });
      await row.getByLabel("Load tools from start").check();
      await note("Tool policy saved.").waitFor();
      const loaded = (await backend.call("get_settings", {})).value.toolPolicy.loadFromStartIds;
      assert(loaded.includes(listed.value[0].id), `loadFromStartIds ${loaded}`);

      await section.locator("button.mcp-header", { hasText: "fs" }).click();
      await section.getByText("Secret configured. Enter a new value to replace it.").waitFor();
      assert(!(await page.content()).includes(secret), "the page holds the secret");
      await section.getByRole("button", { name: "Save changes" }).click();
      await section.getByText("MCP server updated.").waitFor();
      const sent = backend.lastArgs.get("save_mcp_server").config.variables[0];
      assert(!("secretValue" in sent), `the save sent ${JSON.stringify(sent)}`);
      const after = await backend.call("list_mcp_servers", {});
      assert(after.value[0].variables[0].configured === true, "the untouched secret was lost");

      await section.locator("button.mcp-header", { hasText: "fs" }).click();
      await section.getByRole("button", { name: "Delete", exact: true }).click();
      await section.getByText("Delete this server?").waitFor();
      await section.getByRole("button", { name: "Delete", exact: true }).click();
      await section.getByText("MCP server removed.").waitFor();
      assert((await backend.call("list_mcp_servers", {})).value.length === 0, "the server is still listed");
      await h.shot(page, "settings-mcp.png");
    });

    await test(names[7], async () => {
      // The scripted stdio server built beside the program, found through a configured PATH.
      const fakeDir = join(dirname(h.program), "..", "tests", "support");
      const saved = await backend.call("save_mcp_server", {
        config: {
          name: "fake", transport: "stdio", stdioLaunchMode: "command", command: "fake-mcp-stdio",
          variables: [{ name: "PATH", value: fakeDir, secret: false }], enabled: true,
        },
      });
      assert(saved.ok, `save_mcp_server: ${JSON.stringify(saved)}`);
      await page.reload();
      await rail.getByRole("button", { name: "Open settings" }).click();
      await sections.getByRole("button", { name: "Tools (MCP)" }).click();
      const section = page.locator(".mcp-section");
      const row = section.getByRole("listitem", { name: "fake" });
      await row.getByRole("button", { name: "Start", exact: true }).click();
      await section.getByText("fake is running.").waitFor();
      await row.getByText("2 tools available").waitFor();
      await row.locator("button.mcp-header").click();
      await row.getByText(/Status: Command process started \(pid \d+\) - 2 tools discovered/).waitFor();
      await row.getByText("Tools (2)").waitFor();
      await row.getByText("echo - fake echo").waitFor();
      const statuses = await backend.call("list_mcp_runtime_statuses", {});
      assert(statuses.value[0].state === "running", `statuses: ${JSON.stringify(statuses)}`);
      await h.shot(page, "settings-mcp-running.png");
      await row.getByRole("button", { name: "Stop", exact: true }).click();
      await section.getByText("fake is stopped.").waitFor();
      await row.getByText("Status: Stopped from the app").waitFor();
      const tools = await backend.call("list_mcp_tools", { id: saved.value.id });
      assert(tools.error === "MCP server 'fake' is not running", `list_mcp_tools: ${JSON.stringify(tools)}`);
    });

    await test(names[8], async () => {
      const secret = "k-e2e-a2a-7Qz";
      await sections.getByRole("button", { name: "Agents (A2A)" }).click();
      const section = page.locator(".a2a-section");
      await section.getByText("No remote agents yet. Click 'Add agent' to register one.").waitFor();
      await section.getByRole("button", { name: "Add agent" }).click();
      await section.getByText("New A2A agent").waitFor();
      await section.getByLabel("Name", { exact: true }).fill("peer");
      await section.getByLabel("Agent Card URL").fill("http://192.168.1.5/card");
      await section.getByRole("button", { name: "Register agent" }).click();
      await section.getByRole("alert").getByText("Agent Card URL must use HTTPS, except for loopback development agents.").waitFor();
      assert(!backend.lastArgs.has("save_a2a_agent"), "a refused form reached the back end");

      await section.getByLabel("Agent Card URL").fill("http://127.0.0.1:9/card");
      await section.getByRole("button", { name: "Add secret header" }).click();
      await section.getByLabel("Header name").fill("X-Key");
      await section.getByLabel("Header value").fill(secret);
      await section.getByRole("button", { name: "Register agent" }).click();
      await section.getByText("A2A agent registered.").waitFor();
      const listed = await backend.call("list_a2a_agents", {});
      assert(listed.ok && listed.value.length === 1, `list_a2a_agents: ${JSON.stringify(listed)}`);
      assert(listed.value[0].headers[0].configured === true, "the header is not configured");
      assert(!JSON.stringify(listed.value).includes(secret), "the listing carries the secret");
      for (const file of filesUnder(backend.dataHome)) {
        assert(!readFileSync(file).includes(secret), `${file} holds the secret`);
      }

      await section.locator("button.a2a-header-button", { hasText: "peer" }).click();
      await section.getByPlaceholder("Configured secret — enter to replace").waitFor();
      assert(!(await page.content()).includes(secret), "the page holds the secret");
      await section.locator("button.a2a-header-button", { hasText: "peer" }).click();

      const row = section.getByRole("listitem", { name: "peer" });
      await row.getByLabel("Load agent from start").check();
      await note("Tool policy saved.").waitFor();
      await row.getByLabel("Auto-allow delegation").check();
      const id = listed.value[0].id;
      await waitFor("the agent auto-allowed", async () => (await backend.call("get_settings", {})).value.toolPolicy.autoAllowWriteIds.includes(id));
      const policy = (await backend.call("get_settings", {})).value.toolPolicy;
      assert(policy.loadFromStartIds.includes(id), `loadFromStartIds ${policy.loadFromStartIds}`);
      await page.reload();
      await rail.getByRole("button", { name: "Open settings" }).click();
      await sections.getByRole("button", { name: "Agents (A2A)" }).click();
      await waitFor("the switch after a reload", () => row.getByLabel("Auto-allow delegation").isChecked());

      await section.getByRole("button", { name: "Test & refresh" }).click();
      await section.getByText("peer is error.").waitFor();
      await section.getByText("Status: A2A Agent Card request failed: ", { exact: false }).waitFor();
      await h.shot(page, "settings-a2a.png");
    });
  } finally {
    await close();
    await provider.stop();
    await backend.stop();
    rmSync(work, { recursive: true, force: true });
  }

}
