// A fake model provider on 127.0.0.1 for the browser tests, speaking the
// streamed Responses protocol. Answers are played in the order they were
// queued, one per request; a held answer writes nothing until released.
import { createServer } from "node:http";

export const FAKE_API_KEY = "fake-provider-key";

let counter = 0;
const nextId = (prefix) => `${prefix}_${(++counter).toString(16).padStart(8, "0")}`;

function events(output, pieces) {
  const id = nextId("resp");
  const list = [];
  const push = (type, body) => list.push({ type, sequence_number: list.length, ...body });
  push("response.created", { response: { id, status: "in_progress", output: [] } });
  output.forEach((item, index) => {
    if (item.type === "message") {
      push("response.output_item.added", { output_index: index, item: { ...item, status: "in_progress", content: [] } });
      for (const delta of pieces) push("response.output_text.delta", { item_id: item.id, output_index: index, content_index: 0, delta });
      push("response.output_text.done", { item_id: item.id, output_index: index, content_index: 0, text: item.content[0].text });
    } else {
      push("response.output_item.added", { output_index: index, item: { ...item, status: "in_progress", arguments: "" } });
      push("response.function_call_arguments.done", { item_id: item.id, output_index: index, arguments: item.arguments });
    }
    push("response.output_item.done", { output_index: index, item });
  });
  push("response.completed", {
    response: { id, status: "completed", output, usage: { input_tokens: 10, output_tokens: 5, total_tokens: 15 } },
  });
  return list;
}

/** An answer streamed as text in the given pieces; with `pauseAfter`, the
 * stream stops after that many pieces until `resumePaused`. */
export function textAnswer(pieces, { pauseAfter = null } = {}) {
  const text = pieces.join("");
  const item = { id: nextId("msg"), type: "message", status: "completed", role: "assistant", content: [{ type: "output_text", annotations: [], text }] };
  const list = events([item], pieces);
  if (pauseAfter === null) return { events: list };
  let deltas = 0;
  const cut = list.findIndex((event) => event.type === "response.output_text.delta" && ++deltas === pauseAfter) + 1;
  return { events: list.slice(0, cut), rest: list.slice(cut) };
}

/** An answer that calls one capability with the given arguments, through the
 * single tool the program offers the model. */
export function toolCallAnswer(capabilityId, args) {
  const item = {
    id: nextId("fc"),
    type: "function_call",
    status: "completed",
    call_id: nextId("call"),
    name: "invoke_tool",
    arguments: JSON.stringify({ capabilityId, arguments: args }),
  };
  return { events: events([item], []) };
}

/** An answer that gives the step its structured output through the
 * "final_response" tool, keyed by the output fields' names. */
export function finalResponseAnswer(output) {
  const item = {
    id: nextId("fc"),
    type: "function_call",
    status: "completed",
    call_id: nextId("call"),
    name: "final_response",
    arguments: JSON.stringify(output),
  };
  return { events: events([item], []) };
}

/** The answer cut after its first event until `resumePaused`. */
export function pausedAtStart(answer) {
  return { events: answer.events.slice(0, 1), rest: answer.events.slice(1) };
}

/** A refusal with the HTTP `status` and an OpenAI error body carrying `message`. */
export function errorAnswer(status, message) {
  return { status, body: JSON.stringify({ error: { message, type: "invalid_request_error", param: null, code: "invalid_api_key" } }) };
}

/** An answer that is accepted and then held until `release`. */
export function heldAnswer() {
  return { hold: true };
}

function writeEvents(res, list) {
  for (const event of list) res.write(`event: ${event.type}\ndata: ${JSON.stringify(event)}\n\n`);
}

/**
 * Makes the fake at `baseUrl` the active model endpoint, through the real
 * settings commands that `ask` sends, with `apiKey` as the endpoint's key.
 */
export async function saveFakeEndpoint(ask, baseUrl, model, apiKey = FAKE_API_KEY) {
  const settings = await ask("get_settings", {});
  await ask("save_model_settings", {
    input: {
      expectedRevision: settings?.sectionRevisions?.models ?? 0,
      activeModelEndpointId: "e2e-fake",
      modelEndpoints: [
        { id: "e2e-fake", name: "Fake", provider: "openai", baseUrl, model, configJson: JSON.stringify({ countInputTokens: false }), apiKey },
      ],
    },
  });
}

export class FakeProvider {
  constructor() {
    this.queue = [];
    this.requests = [];
    this.held = [];
    this.paused = [];
    // Called as each held call arrives, while it is held.
    this.onHold = null;
    this.server = createServer((req, res) => this.onRequest(req, res));
    // Node drops an idle kept-alive connection after 5 s, so a request sent on
    // it as it closes could race the close; providers keep them far longer.
    this.server.keepAliveTimeout = 65000;
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    return `http://127.0.0.1:${this.server.address().port}/v1`;
  }

  /** Drops the answers not yet played. */
  clear() {
    this.queue.length = 0;
  }

  enqueue(...answers) {
    this.queue.push(...answers);
  }

  onRequest(req, res) {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      this.requests.push({ method: req.method, path: req.url, body });
      if (req.headers.authorization !== `Bearer ${FAKE_API_KEY}`) {
        res.writeHead(401, { "content-type": "application/json" });
        res.end(JSON.stringify({ error: { message: "Incorrect API key provided." } }));
        return;
      }
      const answer = this.queue.shift();
      if (!answer) {
        res.writeHead(500, { "content-type": "application/json" });
        res.end(JSON.stringify({ error: { message: "no scripted answer" } }));
        return;
      }
      if (answer.status) {
        res.writeHead(answer.status, { "content-type": "application/json" });
        res.end(answer.body);
        return;
      }
      if (answer.hold) {
        res.writeHead(200, { "content-type": "text/event-stream" });
        this.held.push(res);
        this.onHold?.(this);
        return;
      }
      res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
      writeEvents(res, answer.events);
      if (answer.rest) this.paused.push({ res, rest: answer.rest });
      else res.end();
    });
  }

  /** Sends the rest of every paused answer. */
  resumePaused() {
    for (const { res, rest } of this.paused.splice(0)) {
      writeEvents(res, rest);
      res.end();
    }
  }

  /** Plays `answer` on the oldest held call; false when none is held. */
  answerHeld(answer) {
    const res = this.held.shift();
    if (!res) return false;
    writeEvents(res, answer.events);
    res.end();
    return true;
  }

  releaseHeld() {
    for (const res of this.held.splice(0)) res.destroy();
  }

  async stop() {
    this.releaseHeld();
    for (const { res } of this.paused.splice(0)) res.destroy();
    this.server.closeAllConnections?.();
    await new Promise((resolve) => this.server.close(resolve));
  }
}
