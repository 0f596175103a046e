// Browser tests of the Connections cards that live in the tool connections:
// Web Search with its key, the Browser and Web Fetch switches, and a Gmail
// sign-in against a fake of Google's endpoints, on a program started with a
// new data folder.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { HeadlessBackend } from "./headlessBackend.mjs";
import { FakeGoogle, GOOGLE_ACCOUNT, GOOGLE_REFRESH_TOKEN } from "./fakeGoogle.mjs";

const SEARCH_KEY = "search-key-e2e-7d41";

/** Runs the connections tests; `h` carries the runner's helpers. */
export async function runConnectionsSuite(h) {
  const { test, assert, waitFor, launchContext } = h;
  const work = mkdtempSync(join(tmpdir(), "morvane-e2e-connections-"));
  const google = new FakeGoogle();
  const googleBase = await google.start();
  const backend = new HeadlessBackend();
  await backend.start(h.program, google.programEnv(googleBase, work));
  const { context, close } = await launchContext(backend);
  try {
    const { page, rail } = await h.openApp(context);
    const note = (text) => page.locator(".settings-note", { hasText: text });
    const card = (title) => page.getByRole("button", { name: `Open ${title} connection settings` });
    const cardStatus = (title) => card(title).locator(".card-status").innerText();
    const openCard = async (title) => {
      await card(title).click();
      const dialog = page.getByRole("dialog", { name: title });
      await dialog.waitFor();
      return dialog;
    };
    const closePanel = async (dialog) => {
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "hidden" });
    };
    const webState = async () => {
      const state = await backend.call("get_web_connection_state", {});
      assert(state.ok, `get_web_connection_state: ${JSON.stringify(state.error)}`);
      return state.value;
    };
    // Runs `action` and waits until its save was answered: the connections
    // are re-read only after that.
    const saved = async (action) => {
      const before = backend.countCalls("list_internal_tool_connections");
      await action();
      await waitFor("the save's answer", async () => backend.countCalls("list_internal_tool_connections") > before);
    };
    const openConnections = async () => {
      await rail.getByRole("button", { name: "Open settings" }).click();
      await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Connections" }).click();
      await card("Web Search").waitFor();
    };

    await test("Web Search needs a key, keeps it out of the page, and forgets it when cleared", async () => {
      await openConnections();
      const search = await openCard("Web Search");
      await search.getByRole("switch", { name: "Enable Web Search" }).click();
      await note("Web tools saved.").waitFor();
      await search.locator(".details-status.badge-warning").getByText("Needs setup", { exact: true }).waitFor();
      assert((await cardStatus("Web Search")).trim() === "Not connected", "the card counts search without a key as connected");
      let state = await webState();
      assert(state.searchEnabled === true && state.apiKeyConfigured === false, `state ${JSON.stringify(state)}`);

      const key = search.getByLabel("API key", { exact: true });
      assert((await key.getAttribute("placeholder")) === "Paste provider API key", "placeholder without a key");
      await key.fill(SEARCH_KEY);
      await search.getByRole("button", { name: "Save search settings" }).click();
      await note("Web tools saved.").waitFor();
      await waitFor("the card to connect", async () => (await cardStatus("Web Search")).trim() === "Connected");
      assert((await key.inputValue()) === "", "the key field still holds the key");
      assert((await key.getAttribute("placeholder")) === "Saved · enter a new key to replace", "placeholder after the save");
      const values = await page.$$eval("input, textarea", (nodes) => nodes.map((n) => n.value));
      assert(!values.some((v) => v.includes(SEARCH_KEY)) && !(await page.content()).includes(SEARCH_KEY), "the page holds the key");
      assert(backend.lastArgs.get("save_web_connection").input.apiKey === SEARCH_KEY, "the typed key was not sent");

      await saved(() => search.getByRole("button", { name: "Save search settings" }).click());
      assert(!("apiKey" in backend.lastArgs.get("save_web_connection").input), "a save without typing sent a key");
      await note("Web tools saved.").waitFor();
      assert((await webState()).apiKeyConfigured === true, "a save without typing dropped the key");

      await search.getByRole("button", { name: "Clear key" }).click();
      await saved(() => search.getByRole("button", { name: "Save search settings" }).click());
      assert(backend.lastArgs.get("save_web_connection").input.apiKey === null, "clearing the key did not send null");
      await note("Web tools saved.").waitFor();
      state = await webState();
      assert(state.apiKeyConfigured === false && state.searchEnabled === true, `state ${JSON.stringify(state)}`);
      await h.shot(page, "connections-web-search.png");
    });

    await test("Web Search Load from start is saved in the tool policy, sorted", async () => {
      const search = page.getByRole("dialog", { name: "Web Search" });
      await search.getByRole("switch", { name: "Load from start" }).click();
      await note("Tool policy saved.").waitFor();
      const loaded = (await backend.call("get_settings", {})).value.toolPolicy.loadFromStartIds;
      assert(loaded.includes("internal:web_search") && loaded.join() === [...loaded].sort().join(), `loadFromStartIds ${loaded}`);
      assert(await search.getByRole("switch", { name: "Load from start" }).isChecked(), "the switch did not follow the save");
      await closePanel(search);
    });

    await test("Browser and Web Fetch switch on and off, and the composer offers the browser", async () => {
      const browser = await openCard("Browser");
      await browser.getByRole("switch", { name: "Enable Browser" }).click();
      await note("Browser enabled.").waitFor();
      await waitFor("the browser card", async () => (await cardStatus("Browser")).trim() === "Connected");
      await closePanel(browser);

      await rail.getByRole("button", { name: "Workspace", exact: true }).click();
      await page.getByRole("button", { name: "Run Services" }).click();
      const offered = page.locator(".run-services-panel .service", { hasText: "Browser" });
      await offered.first().waitFor();
      assert((await offered.count()) === 1, `the browser is offered ${await offered.count()} times`);
      assert((await offered.locator(".service-detail").innerText()).trim() === "test / unstable", "the browser's detail");
      await page.keyboard.press("Escape");

      await openConnections();
      const search = await openCard("Web Search");
      await search.getByRole("button", { name: "Remove capability" }).click();
      await search.getByRole("button", { name: "Confirm" }).click();
      await note("Web tools disabled.").waitFor();
      await closePanel(search);
      const webFetch = await openCard("Web Fetch");
      await webFetch.getByRole("switch", { name: "Enable Web Fetch" }).click();
      await note("Web tools saved.").waitFor();
      assert((await webState()).fetchEnabled === true, "fetch was not switched on");
      await webFetch.getByRole("button", { name: "Remove capability" }).click();
      await webFetch.getByRole("button", { name: "Confirm" }).click();
      await note("Web tools disabled.").waitFor();
      const state = await webState();
      assert(state.fetchEnabled === false && state.searchEnabled === false, `state ${JSON.stringify(state)}`);
      assert((await webFetch.getByRole("button", { name: "Remove capability" }).count()) === 0, "an inactive capability can be removed");
      await closePanel(webFetch);
    });

    // The sign-in URL the page opened, and its redirect with `query`.
    const redirect = async (query) => {
      await waitFor("the authorization URL", async () => backend.openedUrls.length > 0);
      const url = new URL(backend.openedUrls.shift());
      assert(url.origin === googleBase, `opened ${url}`);
      const target = `${url.searchParams.get("redirect_uri")}/?${query}&state=${url.searchParams.get("state")}`;
      const reply = await fetch(target);
      assert(reply.status === 200, `the redirect answered ${reply.status}`);
    };

    await test("Gmail connects through Google's sign-in, shows the account and disconnects", async () => {
      const gmail = await openCard("Gmail");
      await gmail.getByText("No account connected").waitFor();
      google.issueCode("c1");
      await gmail.getByRole("button", { name: "Connect account" }).click();
      await waitFor("the card to show the sign-in", async () => (await card("Gmail").locator(".spin").count()) === 1);
      await redirect("code=c1");
      await note("Gmail connected.").waitFor();
      await gmail.getByText(GOOGLE_ACCOUNT.name, { exact: true }).waitFor();
      await gmail.getByText(GOOGLE_ACCOUNT.email, { exact: true }).waitFor();
      assert((await cardStatus("Gmail")).trim() === "Connected", "the card is not connected");
      await gmail.getByRole("button", { name: "Reconnect account" }).waitFor();
      await h.shot(page, "connections-gmail.png");

      await gmail.getByRole("button", { name: "Disconnect" }).click();
      await gmail.getByRole("button", { name: "Confirm" }).click();
      await note("Gmail disconnected.").waitFor();
      assert((await cardStatus("Gmail")).trim() === "Not connected", "the card is still connected");
      assert(google.revoked.join() === GOOGLE_REFRESH_TOKEN, `revoked ${google.revoked}`);
      await gmail.getByText("No account connected").waitFor();
    });

    await test("a refused Gmail sign-in shows Google's reason and frees the card", async () => {
      const gmail = page.getByRole("dialog", { name: "Gmail" });
      await gmail.getByRole("button", { name: "Connect account" }).click();
      await redirect("error=access_denied");
      await note("Authorization failed: access_denied").waitFor();
      await waitFor("the sign-in to end", async () => await gmail.getByRole("button", { name: "Connect account" }).isEnabled());
      assert((await card("Gmail").locator(".spin").count()) === 0, "the card still shows the sign-in");
      await closePanel(gmail);
    });
  } finally {
    await close();
    await backend.stop();
    await google.stop();
    rmSync(work, { recursive: true, force: true });
  }
}
