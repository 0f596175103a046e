// Browser tests of the Varrel page and the companion room client on a program
// of their own: the page creates a room on the relay stand-in, connects its
// socket and shows the pairing QR code; a scripted companion pairs with the
// code and sends encrypted requests that the page carries out on the real
// back end.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import jsQR from "jsqr";
import { PNG } from "pngjs";
import { HeadlessBackend } from "./headlessBackend.mjs";
import { COMPANION_ORIGIN, FakeCompanion, FakeRelay, VARREL_AUTH_PREFIX, base64url, sha256Hex } from "./fakeRelay.mjs";
import { FakeProvider, heldAnswer, textAnswer, saveFakeEndpoint, toolCallAnswer } from "./fakeProvider.mjs";

const LIVE_TYPES = ["progress.event", "chat.update", "approvals.update"];
const NO_FILTER = { mode: "blacklist", items: [] };
const PROCESS_SETTINGS = {
  inputs: [],
  contextMode: "none",
  outputs: [],
  description: "Wait for the model.",
  modelEndpointId: null,
  mcpConfig: NO_FILTER,
  a2aConfig: NO_FILTER,
  skillConfig: NO_FILTER,
  autoAllowWriteIds: [],
  autoAllowDestructiveIds: [],
};
const REFUSED_ROOM_LOG = "status of 503";
const PROCESSED_KEY = "morvane-varrel-desktop-room-processed-envelopes";
// The smallest bytes the upload check takes for a JPEG.
const JPEG_BASE64 = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 0x4a, 0x46, 0x49, 0x46, 0, 1]).toString("base64");

function decodeQr(dataUrl) {
  const png = PNG.sync.read(Buffer.from(dataUrl.slice(dataUrl.indexOf(",") + 1), "base64"));
  const found = jsQR(new Uint8ClampedArray(png.data), png.width, png.height, { inversionAttempts: "attemptBoth" });
  return found?.data ?? null;
}

/** Runs the Varrel tests; `h` carries the runner's helpers. */
export async function runVarrelSuite(h) {
  const { test, assert, waitFor, launchContext } = h;
  const relay = new FakeRelay();
  await relay.start();
  const provider = new FakeProvider();
  const baseUrl = await provider.start();
  const backend = new HeadlessBackend();
  await backend.start(h.program);
  const ask = async (cmd, args) => {
    const answer = await backend.call(cmd, args);
    if (!answer.ok) throw new Error(`${cmd}: ${JSON.stringify(answer.error)}`);
    return answer.value;
  };
  const { context, close } = await launchContext(backend, relay.contextOptions());
  const outside = mkdtempSync(join(tmpdir(), "morvane-e2e-varrel-"));
  let companion = null;
  try {
    // Watched here: the refused room request is logged by the browser, as it should be.
    const page = context.pages()[0] ?? (await context.newPage());
    h.setFailurePage(page);
    const problems = [];
    page.on("pageerror", (error) => problems.push(String(error)));
    page.on("console", (message) => {
      const text = message.text();
      if (text.includes("Content Security Policy") || (message.type() === "error" && !text.includes(REFUSED_ROOM_LOG))) {
        problems.push(text);
      }
    });
    await page.goto(h.appUrl);
    const rail = page.getByRole("navigation", { name: "Main navigation" });
    await rail.waitFor();
    const view = page.locator('.view-host[data-view="varrel"]');
    const heading = (text) => view.getByRole("heading", { name: text, exact: true });
    const codeField = view.getByLabel("4-character Varrel code");
    const save = view.getByRole("button", { name: "Save", exact: true });
    const room = async () => await ask("load_varrel_room", {});
    const expectPayload = (frame, type, check = () => true) => {
      assert(frame.type === type, `got "${frame.type}" ${JSON.stringify(frame.payload).slice(0, 300)} instead of "${type}"`);
      assert(check(frame.payload), `"${type}" carries ${JSON.stringify(frame.payload).slice(0, 600)}`);
      return frame.payload;
    };
    let stored = null;

    await test("varrel: a new page is not configured; a short code leaves Save disabled; a refused room stores nothing", async () => {
      await rail.getByRole("button", { name: "Open Morvane Varrel", exact: true }).click();
      await heading("Not configured").waitFor();
      await view.getByText("Disconnected", { exact: true }).waitFor();
      await codeField.fill("a b9");
      assert(await save.isDisabled(), "Save is enabled for a b9");
      relay.roomStatus = 503;
      await codeField.fill("abc9");
      await save.click();
      await view.getByText("Varrel room request failed with 503", { exact: true }).waitFor();
      assert((await room()) === null, "a room was stored after the 503");
      await heading("Not configured").waitFor();
    });

    await test("varrel: Save creates the room on the relay, stores it, connects and shows the pairing QR code", async () => {
      relay.roomStatus = null;
      const requests = relay.roomRequests.length;
      await save.click();
      await heading("Waiting for phone").waitFor();
      await view.getByText("Connected", { exact: true }).waitFor();
      await view.getByRole("button", { name: "Reset Varrel room", exact: true }).waitFor();
      stored = await room();
      assert(stored && stored.key.length === 43, `stored room: ${JSON.stringify(stored && { ...stored, key: stored.key.length })}`);
      const request = relay.roomRequests[requests];
      assert(request && relay.roomRequests.length === requests + 1, `${relay.roomRequests.length - requests} room requests`);
      assert(request.headers["content-type"] === "application/json", `Content-Type ${request.headers["content-type"]}`);
      assert(!("x-morvane-varrel-room-token" in request.headers), "a new room sent a room token");
      const token = sha256Hex(VARREL_AUTH_PREFIX + stored.key);
      assert(request.body === JSON.stringify({ room_id: "", varrel_auth_token: token }), `body ${request.body}`);
      assert(relay.rooms.get(stored.roomId) === stored.roomToken && stored.roomToken.length === 43, "room id or token differ from the relay's");
      assert(stored.codeHash === sha256Hex("ABC9"), "the code hash is not the hash of ABC9");
      const upgrade = relay.upgrades.at(-1);
      assert(upgrade.url === `/api/varrel/connect?role=desktop&room_id=${stored.roomId}`, `upgrade ${upgrade.url}`);
      const auth = `morvane.auth.${base64url(Buffer.from(stored.roomToken, "utf8"))}`;
      assert(upgrade.accepted && upgrade.protocols.includes("morvane.varrel.v1") && upgrade.protocols.includes(auth), `protocols ${upgrade.protocols}`);
      const qr = view.getByRole("img", { name: "Morvane Varrel pairing QR code" });
      await qr.waitFor();
      const decoded = decodeQr(await qr.getAttribute("src"));
      const expected = `${COMPANION_ORIGIN}/pair#r=${stored.roomId}&k=${stored.key}`;
      assert(decoded === expected, `the QR code reads ${decoded}`);
      await h.shot(page, "varrel-waiting.png");
    });

    await test("varrel: a wrong code is rejected, abc9 pairs and gets a snapshot, another client is not paired", async () => {
      companion = new FakeCompanion(relay, stored);
      await companion.send({ action: "pair", code: "ABC8" });
      expectPayload(await companion.next(), "pair.rejected", (p) => JSON.stringify(p) === '{"message":"Invalid Varrel code."}');
      await companion.send({ action: "pair", code: "abc9" });
      expectPayload(await companion.next(), "pair.accepted", (p) => p.idleLockMinutes === 10 && typeof p.connectedAt === "string");
      expectPayload(await companion.next(), "sync.snapshot", (p) => Array.isArray(p.conversations) && p.conversationsPage?.offset === 0);
      await heading("Varrel paired").waitFor();
      await companion.send({ action: "get.snapshot" }, { client_id: "phone-2" });
      const error = await companion.next();
      expectPayload(error, "error", (p) => p.message === "Varrel session is not paired.");
      assert(error.envelope.client_id === "phone-2", `the error went to ${error.envelope.client_id}`);
      await h.shot(page, "varrel-paired.png");
    });

    await test("varrel: an old envelope is ignored, a repeated id is acknowledged as a duplicate, old data under a new id is ignored", async () => {
      const old = new Date(Date.now() - 11 * 60 * 1000).toISOString();
      const stale = await companion.send({ action: "get.snapshot" }, { created_at: old });
      const fresh = await companion.send({ action: "get.snapshot" });
      expectPayload(await companion.next(), "sync.snapshot");
      expectPayload(await companion.next(), "request.ack", (p) => p.requestId === fresh.id && p.processed === true);
      relay.toDesktop(JSON.stringify(fresh));
      expectPayload(await companion.next(), "request.ack", (p) => JSON.stringify(p) === JSON.stringify({ requestId: fresh.id, duplicate: true }));
      await companion.send({}, { data: stale.data, created_at: old });
      const later = await companion.send({ action: "get.snapshot" });
      expectPayload(await companion.next(), "sync.snapshot");
      expectPayload(await companion.next(), "request.ack", (p) => p.requestId === later.id);
    });

    await test("varrel: history.conversations clamps its offset and limit and pages 60 conversations by 50", async () => {
      const listed = await ask("list_conversations", {});
      for (let n = listed.length; n < 60; n += 1) await ask("create_conversation", { title: `Task ${n + 1}` });
      await companion.send({ action: "history.conversations", offset: -3, limit: 500 });
      const payload = expectPayload(await companion.next(), "history.conversations");
      assert(
        JSON.stringify(payload.page) === JSON.stringify({ offset: 0, limit: 50, total: 60, hasMore: true, nextOffset: 50 }),
        `page ${JSON.stringify(payload.page)}`,
      );
      assert(payload.conversations.length === 50, `${payload.conversations.length} conversations`);
      expectPayload(await companion.next(), "request.ack");
    });

    const saveEndpoint = () => saveFakeEndpoint(ask, baseUrl, "gpt-4o");
    let conversationId = null;

    await test("varrel: chat.send writes the upload through the back end and sends it as the message's attachment", async () => {
      await saveEndpoint();
      conversationId = (await ask("create_conversation", { title: "From the phone" })).conversation.id;
      provider.enqueue(textAnswer(["Nice photo."]));
      await companion.send({
        action: "chat.send",
        conversationId,
        content: "hi",
        attachments: [{ fileName: "photo (1).jpg", mimeType: "image/jpeg", dataBase64: JPEG_BASE64, path: "/etc/hosts" }],
      });
      const { frame } = await companion.until("sync.snapshot");
      assert(frame.payload.activeConversation?.conversation?.id === conversationId, "the snapshot's active conversation is another");
      const state = await ask("get_conversation_state", { id: conversationId });
      const sent = state.messages.find((m) => m.role === "user" && m.content === "hi");
      assert(sent, `no message "hi": ${JSON.stringify(state.messages).slice(0, 400)}`);
      assert(sent.attachments.length === 1, `attachments ${JSON.stringify(sent.attachments)}`);
      const attachment = sent.attachments[0];
      assert(attachment.relativePath.endsWith("-photo__1_.jpg"), `attachment ${JSON.stringify(attachment)}`);
      assert(attachment.mimeType === "image/jpeg", `attachment ${JSON.stringify(attachment)}`);
      await companion.until("request.ack");
      await companion.drain();
    });

    await test("varrel: a file read waits as a chat_file item; another id is refused, its own id runs the read", async () => {
      const secret = join(outside, "secret.txt");
      writeFileSync(secret, "the secret text\n");
      provider.clear();
      provider.enqueue(toolCallAnswer("internal.files.read_file", { path: secret }), textAnswer(["Read it."]));
      // The photo's run ends first, or its last live updates land among this run's.
      await waitFor("the photo's run to end", async () => (await ask("get_conversation_state", { id: conversationId })).activeRun?.status === "completed");
      await companion.drain();
      const since = companion.frames.length;
      await companion.send({ action: "chat.send", conversationId, content: "read the secret", attachments: [] });
      let item = null;
      await waitFor("a chat_file approval", async () => {
        const frame = await companion.next("an answer");
        if (frame.type === "approvals.update") item = frame.payload.approvals.find((a) => a.kind === "chat_file") ?? null;
        return item !== null;
      });
      // The live updates come in their order, between the answers to requests.
      const seen = companion.frames.slice(since).filter((f) => LIVE_TYPES.includes(f.type));
      // The photo run's last updates can still be ending when this request goes.
      const live = seen.slice(Math.max(0, seen.findIndex((f) => f.type === LIVE_TYPES[0])));
      const order = live.map((f) => f.type);
      assert(
        order.length >= 3 && order.every((type, i) => type === LIVE_TYPES[i % 3]),
        `order: ${order.join(", ")}`,
      );
      const progress = live[0].payload;
      assert(progress.source === "chat" && progress.conversationId === conversationId, `progress ${JSON.stringify(progress).slice(0, 200)}`);
      assert(item.conversationId === conversationId && item.title === "From the phone", `item ${JSON.stringify(item)}`);
      await companion.drain();
      await companion.send({ action: "chat.approval.approve_file_once", conversationId, id: "approval-not-shown" });
      const { frame: refused } = await companion.until("error");
      assert(refused.payload.message === "Varrel approval is no longer pending.", `error ${refused.payload.message}`);
      const waiting = await ask("get_conversation_state", { id: conversationId });
      assert(waiting.pendingCapabilityApproval?.id === item.id, "the approval was decided by another id");
      const requests = provider.requests.length;
      await companion.send({ action: "chat.approval.approve_file_once", conversationId, id: item.id });
      await companion.until("request.ack");
      await waitFor("the read to reach the model", async () => provider.requests.length > requests);
      assert(provider.requests.slice(requests).some((r) => r.body.includes("the secret text")), "the read did not run");
      await waitFor("the run to complete", async () => {
        const state = await ask("get_conversation_state", { id: conversationId });
        return state.activeRun?.status === "completed";
      });
      await companion.drain();
    });

    await test("varrel: a closed socket shows Disconnected, reconnects, and the companion must pair again", async () => {
      const upgrades = relay.upgrades.length;
      relay.closeDesktop();
      await view.getByText("Disconnected", { exact: true }).waitFor();
      await waitFor("a new upgrade", async () => relay.upgrades.length > upgrades && relay.desktop !== null);
      await view.getByText("Connected", { exact: true }).waitFor();
      await heading("Waiting for phone").waitFor();
      await companion.drain();
      await companion.send({ action: "get.snapshot" });
      expectPayload(await companion.next(), "error", (p) => p.message === "Varrel session is not paired.");
      await companion.send({ action: "pair", code: "ABC9" });
      expectPayload(await companion.next(), "pair.accepted");
      await companion.until("sync.snapshot");
    });

    await test("varrel: process.start of a published process answers its run; process.stop cancels it", async () => {
      const snapshot = {
        nodes: [
          { id: "terminal-start", type: "terminal", label: "Start", x: 80, y: 40 },
          { id: "work", type: "process", label: "Work", x: 80, y: 260, processSettings: PROCESS_SETTINGS },
          { id: "terminal-stop", type: "terminal", label: "Stop", x: 80, y: 500 },
        ],
        edges: [
          { id: "e-1", from: "terminal-start", to: "work", fromAnchor: "bottom", toAnchor: "top" },
          { id: "e-2", from: "work", to: "terminal-stop", fromAnchor: "bottom", toAnchor: "top" },
        ],
      };
      const draft = await ask("create_process_draft", { input: { title: "Phone process", snapshot } });
      const processId = draft.processId ?? draft.id;
      await ask("save_process_version", { id: processId });
      provider.clear();
      provider.enqueue(heldAnswer());
      await companion.drain();
      await companion.send({ action: "process.start", processId });
      const { frame } = await companion.until("sync.snapshot");
      const run = frame.payload.activeProcessRun?.run;
      assert(run?.processId === processId, `activeProcessRun ${JSON.stringify(frame.payload.activeProcessRun).slice(0, 300)}`);
      assert(frame.payload.processes.some((p) => p.id === processId), "the published process is not in the snapshot");
      await companion.until("request.ack");
      await companion.send({ action: "process.stop", runId: run.id });
      const { frame: stopped } = await companion.until("request.ack");
      assert(stopped.payload.processed === true, `stop ${JSON.stringify(stopped.payload)}`);
      await waitFor("the run to end cancelled", async () => {
        const state = await ask("get_process_run_state", { runId: run.id });
        return state.run.status === "cancelled";
      });
      provider.releaseHeld();
    });

    await test("varrel: Reset Varrel room forgets the room and the processed request ids", async () => {
      await rail.getByRole("button", { name: "Open Morvane Varrel", exact: true }).click();
      const processed = () => page.evaluate((key) => localStorage.getItem(key), PROCESSED_KEY);
      assert((await processed()) !== null, "no processed request ids were kept");
      await view.getByRole("button", { name: "Reset Varrel room", exact: true }).click();
      await heading("Not configured").waitFor();
      await view.getByText("Disconnected", { exact: true }).waitFor();
      assert((await room()) === null, "the room is still stored");
      assert((await processed()) === null, "the processed request ids are still kept");
      assert((await view.getByRole("img", { name: "Morvane Varrel pairing QR code" }).count()) === 0, "the QR code is still shown");
    });

    await test("varrel: no page error, console error or policy violation", async () => {
      assert(problems.length === 0, `problems: ${problems.join(" | ")}`);
    });
  } finally {
    companion?.detach();
    await close();
    await backend.stop();
    await provider.stop();
    await relay.stop();
    rmSync(outside, { recursive: true, force: true });
  }
}
