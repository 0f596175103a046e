// Browser tests of the remote trigger relay client on a program of its own
// whose credentials live in a private gnome-keyring: a remote trigger bound
// to a published process makes the page open its socket on the relay
// stand-in, whose deliveries the page hands to the real back end and
// acknowledges; disabling the trigger closes the socket at the next refresh,
// which the test brings forward on the page's clock.
import { HeadlessBackend } from "./headlessBackend.mjs";
import { FakeRelay, base64url, sha256Hex } from "./fakeRelay.mjs";
import { privateKeyringProgram } from "./privateKeyring.mjs";

const CLIENT_ID = "desktop_a";
const TOKEN = `token_${"A1b2".repeat(10)}`;
const KEY = `trigger_${"k9Z".repeat(14)}`;
const NO_MATCH = "No enabled remote trigger matched the supplied process/key.";
const REFRESH_MS = 30000;
const CONNECT_PATH = "/api/trigger/connect";

/** Runs the remote trigger tests; `h` carries the runner's helpers. */
export async function runRemoteTriggersSuite(h) {
  const { test, assert, waitFor, launchContext } = h;
  const relay = new FakeRelay();
  await relay.start();
  relay.allowTriggerClient(CLIENT_ID, TOKEN);
  const keyring = privateKeyringProgram(h.program);
  const backend = new HeadlessBackend();
  let close = async () => undefined;
  try {
    await backend.start(keyring.binary, keyring.env);
    const ask = (cmd, args) =>
      backend.send(cmd, args).catch((failure) => {
        throw new Error(`${cmd}: ${JSON.stringify(failure)}`);
      });
    const same = (actual, expected, what) =>
      assert(JSON.stringify(actual) === JSON.stringify(expected), `${what}: ${JSON.stringify(actual)}`);
    const remoteEvents = async (deliveryId) =>
      (await ask("list_trigger_events", { triggerId: null })).filter((e) => e.originTriggerEventId === deliveryId);
    const triggerUpgrades = () => relay.upgrades.filter((u) => u.url.startsWith(CONNECT_PATH));

    // Saved before the window opens: the page's first refresh connects it.
    const snapshot = {
      nodes: [
        { id: "terminal-start", type: "terminal", label: "Start", x: 80, y: 40 },
        { id: "terminal-stop", type: "terminal", label: "Stop", x: 80, y: 500 },
      ],
      edges: [{ id: "e-1", from: "terminal-start", to: "terminal-stop", fromAnchor: "bottom", toAnchor: "top" }],
    };
    const draft = await ask("create_process_draft", { input: { title: "Invoice intake", snapshot } });
    const processId = draft.processId ?? draft.id;
    await ask("save_process_version", { id: processId });
    const trigger = await ask("save_trigger", {
      input: {
        name: "Invoices",
        kind: "remote",
        config: { process: "invoices", clientId: CLIENT_ID, apiToken: TOKEN, key: KEY },
        enabled: true,
      },
    });
    await ask("bind_trigger_to_process", {
      input: { triggerId: trigger.id, processId, concurrencyPolicy: "concurrent", enabled: true },
    });

    const launched = await launchContext(backend, relay.contextOptions());
    close = launched.close;
    const { context } = launched;
    // The page's own clock, so that the 30 s refresh can be brought forward.
    await context.clock.install();
    const { page } = await h.openApp(context);

    await test("remote triggers: the window opens one relay socket for the trigger's client id with both subprotocols", async () => {
      await waitFor("the trigger socket", async () => relay.triggerSockets.has(CLIENT_ID));
      const upgrades = triggerUpgrades();
      assert(upgrades.length === 1, `upgrades: ${JSON.stringify(upgrades)}`);
      same(upgrades[0].url, `${CONNECT_PATH}?client_id=${CLIENT_ID}`, "socket address");
      same(upgrades[0].protocols, ["morvane.trigger.v1", `morvane.auth.${base64url(Buffer.from(TOKEN, "utf8"))}`], "subprotocols");
    });

    await test("remote triggers: a delivery starts the bound process and is acknowledged as processed", async () => {
      relay.deliver(CLIENT_ID, { id: "d7", process: "invoices", key: sha256Hex(KEY), query: { a: "1" } });
      await waitFor("the acknowledgement", async () => relay.triggerAcks(CLIENT_ID).length === 1);
      same(relay.triggerAcks(CLIENT_ID)[0], { type: "ack", event_id: "d7", status: "processed" }, "acknowledgement");
      // Listed once claimed, the event names its run a moment later.
      let events = [];
      await waitFor("the delivery's run", async () => {
        events = await remoteEvents("d7");
        return events.length > 0 && typeof events[0].processRunId === "string";
      });
      assert(events.length === 1, `events of d7: ${JSON.stringify(events)}`);
      same(events[0].payload, { payload: { query: { a: "1" } }, process: "invoices" }, "event payload");
      same([events[0].sourceKind, events[0].sourceEventName, events[0].triggerId], ["remote", "remote.trigger", trigger.id], "event source");
      assert(typeof events[0].processRunId === "string", `no run: ${JSON.stringify(events[0])}`);
    });

    await test("remote triggers: a wrong key is acknowledged as failed and a text that is not JSON gets no answer", async () => {
      relay.deliver(CLIENT_ID, "not json {");
      relay.deliver(CLIENT_ID, { id: "d8", process: "invoices", key: sha256Hex("another key") });
      await waitFor("the second acknowledgement", async () => relay.triggerAcks(CLIENT_ID).length >= 2);
      const acks = relay.triggerAcks(CLIENT_ID);
      assert(acks.length === 2, `acknowledgements: ${JSON.stringify(acks)}`);
      same(acks[1], { type: "ack", event_id: "d8", status: "failed", error: NO_MATCH }, "acknowledgement");
      assert((await remoteEvents("d8")).length === 0, "the wrong key fired");
    });

    await test("remote triggers: disabling the trigger closes its socket at the next 30 s refresh", async () => {
      await ask("set_trigger_enabled", { input: { id: trigger.id, enabled: false } });
      const upgrades = triggerUpgrades().length;
      await page.clock.fastForward(REFRESH_MS);
      await waitFor("the socket to close", async () => !relay.triggerSockets.has(CLIENT_ID));
      assert(relay.triggerCloses.includes(CLIENT_ID), "the relay saw no close");
      // Closed on purpose: no reconnection follows.
      await page.clock.fastForward(2 * REFRESH_MS);
      await new Promise((r) => setTimeout(r, 500));
      assert(triggerUpgrades().length === upgrades, `reconnected: ${JSON.stringify(triggerUpgrades())}`);
    });
  } finally {
    await close();
    await backend.stop();
    await relay.stop();
    keyring.remove();
  }
}
