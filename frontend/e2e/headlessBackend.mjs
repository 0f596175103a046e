// Carries command calls to `morvane --headless` (JSON lines on stdin/stdout),
// on a new data folder. Every call reaches the program's own command table;
// a test may make a named command fail on purpose (`failures`), and says so.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const PROBE_TIMEOUT_MS = 5000;
const CALL_TIMEOUT_MS = 15000;

// What every program of the run gets unless a suite says otherwise, such as
// the release service the page's automatic update check reaches.
export const baseProgramEnv = {};

// A suite's variables over the base ones; service origins are merged by name,
// so a suite's own fakes replace only the services they stand for.
function withBaseEnv(env) {
  const merged = { ...baseProgramEnv, ...env };
  const key = "MORVANE_TEST_SERVICE_ORIGINS";
  if (baseProgramEnv[key] && env[key]) {
    const origins = new Map();
    for (const list of [baseProgramEnv[key], env[key]]) {
      for (const entry of list.split(",")) origins.set(entry.slice(0, entry.indexOf("=")), entry);
    }
    merged[key] = [...origins.values()].join(",");
  }
  return merged;
}

export class HeadlessBackend {
  constructor() {
    this.child = null;
    this.nextId = 1;
    this.pending = new Map();
    this.eventHandlers = new Set();
    // Failures injected by a test, answered without asking the back end.
    this.failures = new Map();
    // Calls a test keeps waiting on purpose (`hold`).
    this.holds = new Map();
    this.calls = [];
    // The arguments of each command's latest call.
    this.lastArgs = new Map();
    // Every call in order with its arguments: {cmd, args}.
    this.callLog = [];
    // What the page asked the system browser to open.
    this.openedUrls = [];
    this.dataHome = null;
    // The program's exit status once it has ended by itself or was stopped.
    this.exitStatus = null;
  }

  /**
   * Starts the program; fails when it cannot be started or does not answer.
   * `env`: further variables for the program, such as its test dialog script.
   */
  async start(binary, env = {}) {
    if (!binary) throw new Error("no program to test: set MORVANE_BIN to the built morvane");
    // A program started again after `kill` keeps its data folder.
    this.dataHome ??= mkdtempSync(join(tmpdir(), "morvane-e2e-data-"));
    const child = spawn(binary, ["--headless"], {
      stdio: ["pipe", "pipe", "pipe"],
      // Keys stay in memory: the test machine has no keyring to keep them.
      env: { ...process.env, XDG_DATA_HOME: this.dataHome, DISPLAY: "", WAYLAND_DISPLAY: "", MORVANE_TEST_CREDENTIAL_STORE: "memory", ...withBaseEnv(env) },
    });
    this.child = child;
    this.stderr = "";
    child.stderr.on("data", (chunk) => (this.stderr = (this.stderr + chunk).slice(-20000)));
    child.stdin.on("error", () => undefined);
    const exited = new Promise((resolve) => {
      child.on("exit", (code) => {
        this.exitStatus = code;
        resolve(`exited with status ${code}`);
      });
      child.on("error", (error) => resolve(`could not start: ${error.message}`));
    });
    createInterface({ input: child.stdout }).on("line", (line) => this.onLine(line));
    exited.then((reason) => {
      this.child = null;
      this.failPending(reason);
    });

    const probe = this.send("__protocol_probe__", {}).then(
      () => null,
      (error) => (error && error.protocol === false ? error.reason : null),
    );
    const timeout = new Promise((resolve) =>
      setTimeout(() => resolve(`no answer within ${PROBE_TIMEOUT_MS} ms`), PROBE_TIMEOUT_MS),
    );
    const reason = await Promise.race([probe, timeout, exited]);
    if (reason !== null) {
      this.failPending(reason);
      await this.stop();
      throw new Error(`${binary} does not speak the headless protocol (${reason})`);
    }
  }

  onLine(line) {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (message && typeof message.event === "string") {
      for (const handler of this.eventHandlers) handler(message.event, message.payload ?? null);
      return;
    }
    const entry = message && this.pending.get(message.id);
    if (!entry) return;
    this.pending.delete(message.id);
    clearTimeout(entry.timer);
    if (message.ok) entry.resolve(message.value ?? null);
    else entry.reject({ protocol: true, error: message.error });
  }

  failPending(reason) {
    for (const [id, entry] of this.pending) {
      clearTimeout(entry.timer);
      entry.reject({ protocol: false, reason });
      this.pending.delete(id);
    }
  }

  send(cmd, args) {
    return new Promise((resolve, reject) => {
      if (!this.child) {
        reject({ protocol: false, reason: "the back end is not running" });
        return;
      }
      const id = this.nextId++;
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject({ protocol: false, reason: `no answer to ${cmd} within ${CALL_TIMEOUT_MS} ms` });
      }, CALL_TIMEOUT_MS);
      this.pending.set(id, { resolve, reject, timer });
      this.child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
    });
  }

  /** Answers {ok, value} or {ok: false, error}. */
  async call(cmd, args) {
    this.calls.push(cmd);
    this.lastArgs.set(cmd, args ?? {});
    this.callLog.push({ cmd, args: args ?? {} });
    if (this.failures.has(cmd)) return { ok: false, error: this.failures.get(cmd) };
    if (this.holds.has(cmd)) await this.holds.get(cmd);
    try {
      return { ok: true, value: await this.send(cmd, args ?? {}) };
    } catch (failure) {
      if (failure && failure.protocol) return { ok: false, error: failure.error };
      return { ok: false, error: failure?.reason ?? String(failure) };
    }
  }

  countCalls(cmd) {
    return this.calls.filter((c) => c === cmd).length;
  }

  onEvent(handler) {
    this.eventHandlers.add(handler);
    return () => this.eventHandlers.delete(handler);
  }

  /** Ends the program at once, as a crash would; the data folder stays for the next `start`. */
  async kill() {
    const child = this.child;
    if (!child) return;
    const done = new Promise((resolve) => child.once("exit", resolve));
    child.kill("SIGKILL");
    await done;
    this.child = null;
  }

  /** Holds calls of `cmd` until the returned function is called. */
  hold(cmd) {
    let release;
    const gate = new Promise((resolve) => (release = resolve));
    this.holds.set(cmd, gate);
    return () => {
      this.holds.delete(cmd);
      release();
    };
  }

  async stop() {
    const child = this.child;
    if (child) {
      const done = new Promise((resolve) => child.once("exit", resolve));
      child.stdin.end();
      const killed = setTimeout(() => child.kill("SIGKILL"), 5000);
      await done;
      clearTimeout(killed);
      this.child = null;
    }
    if (this.dataHome) {
      rmSync(this.dataHome, { recursive: true, force: true });
      this.dataHome = null;
    }
  }
}
