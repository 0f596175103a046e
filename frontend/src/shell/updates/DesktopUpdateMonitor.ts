import { reactive } from "vue";
import * as api from "../api";
import { errorText, isMissingCommand } from "../errorText";
import type { Unlisten } from "../../bridge";
import type { DesktopUpdateState } from "./updateStatus";

export type PreRestartCheck = () => Promise<void>;

export interface UpdateClient {
  getDesktopUpdate(): Promise<DesktopUpdateState>;
  checkDesktopUpdate(download: boolean, automatic: boolean): Promise<DesktopUpdateState>;
  cancelDesktopUpdate(): Promise<unknown>;
  applyDesktopUpdate(): Promise<unknown>;
  onDesktopUpdate(handler: (state: DesktopUpdateState) => void): Promise<Unlisten>;
}

export interface MonitorTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  random(): number;
}

const HOUR_MS = 60 * 60 * 1000;
const MAX_FAILURES = 5;
const NO_AUTOMATIC_CHECK = new Set(["managed", "source", "ready", "installing"]);

const defaultClient: UpdateClient = {
  getDesktopUpdate: api.getDesktopUpdate,
  checkDesktopUpdate: api.checkDesktopUpdate,
  cancelDesktopUpdate: api.cancelDesktopUpdate,
  applyDesktopUpdate: api.applyDesktopUpdate,
  onDesktopUpdate: api.onDesktopUpdate,
};

const defaultTimers: MonitorTimers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  random: Math.random,
};

/** Delay before the next background round: base 1 h on "dev" else 6 h, with exponential back-off after failures. */
export function pollDelayMs(channel: string | null | undefined, failures: number, random: number): number {
  const base = (channel === "dev" ? 1 : 6) * HOUR_MS;
  const delay = failures > 0 ? Math.min(30 * 60 * 1000 * 2 ** failures, base) : base;
  return delay * (0.9 + 0.2 * random);
}

export class DesktopUpdateMonitor {
  readonly data = reactive({
    state: null as DesktopUpdateState | null,
    error: null as string | null,
    restarting: false,
    checking: false,
    failures: 0,
    // This build has no update commands: the panel says so instead of failing.
    unavailable: false,
  });

  private readonly checks = new Set<PreRestartCheck>();
  private timer: unknown = null;
  private unlisten: Unlisten | null = null;
  private polling = false;

  constructor(
    private readonly client: UpdateClient = defaultClient,
    private readonly timers: MonitorTimers = defaultTimers,
  ) {}

  async check(download = false, automatic = false): Promise<void> {
    if (this.data.checking) return;
    this.data.checking = true;
    this.data.error = null;
    try {
      this.data.state = await this.client.checkDesktopUpdate(download, automatic);
    } catch (error) {
      this.failed(error);
    } finally {
      this.data.checking = false;
    }
  }

  async restart(): Promise<void> {
    if (this.data.restarting) return;
    this.data.error = null;
    this.data.restarting = true;
    try {
      for (const check of [...this.checks]) await check();
      await this.client.applyDesktopUpdate();
    } catch (error) {
      this.data.error = errorText(error);
      this.data.restarting = false;
    }
  }

  async cancel(): Promise<void> {
    try {
      await this.client.cancelDesktopUpdate();
    } catch (error) {
      this.data.error = errorText(error);
    }
  }

  private failed(error: unknown): void {
    if (isMissingCommand(error)) this.data.unavailable = true;
    else this.data.error = errorText(error);
  }

  registerPreRestartCheck(check: PreRestartCheck): () => void {
    this.checks.add(check);
    return () => {
      this.checks.delete(check);
    };
  }

  async startPoller(): Promise<void> {
    if (this.polling) return;
    this.polling = true;
    try {
      const unlisten = await this.client.onDesktopUpdate((state) => {
        this.data.state = state;
      });
      if (!this.polling) {
        unlisten();
        return;
      }
      this.unlisten = unlisten;
      this.data.state = await this.client.getDesktopUpdate();
    } catch (error) {
      this.failed(error);
    }
    if (this.polling) await this.round();
  }

  stopPoller(): void {
    this.polling = false;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    this.unlisten?.();
    this.unlisten = null;
  }

  /** One background round: an automatic check when it may run, then the next round is scheduled. */
  async round(): Promise<void> {
    const state = this.data.state;
    if (state && !NO_AUTOMATIC_CHECK.has(state.phase)) {
      await this.check(false, true);
      const failed = this.data.state?.phase === "error" || this.data.error !== null;
      this.data.failures = failed ? Math.min(this.data.failures + 1, MAX_FAILURES) : 0;
    }
    if (!this.polling) return;
    const delay = pollDelayMs(this.data.state?.channel, this.data.failures, this.timers.random());
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      void this.round();
    }, delay);
  }
}

export const desktopUpdateMonitor = new DesktopUpdateMonitor();

/** Adds a check that may veto installing an update; answers the operation that removes it. */
export function registerPreRestartCheck(check: PreRestartCheck): () => void {
  return desktopUpdateMonitor.registerPreRestartCheck(check);
}
