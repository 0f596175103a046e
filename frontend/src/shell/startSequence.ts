import { reactive } from "vue";
import { errorText } from "./errorText";
import type { Unlisten } from "../bridge";

export type ShellPhase = "starting" | "failed" | "ready";

export interface StartSteps {
  startApplicationServices(): Promise<unknown>;
  controller: { start(): Promise<void>; stop(): void };
  companion: { bootstrap(): Promise<void>; stop(): void };
  subscribeEnterpriseSynced(handler: () => void): Promise<Unlisten>;
  enterpriseRefresh(): Promise<void>;
  showBannerError(text: string): void;
}

/**
 * Brings the application up when the root is mounted: back-end services,
 * shared front-end services, companion client, enterprise subscription.
 * A failure undoes what was started and leaves the failed phase, from which
 * `run` may be called again.
 */
export class StartSequence {
  readonly data = reactive({ phase: "starting" as ShellPhase, error: null as string | null });
  private unlisten: Unlisten | null = null;
  private generation = 0;

  constructor(private readonly steps: StartSteps) {}

  async run(): Promise<void> {
    const generation = ++this.generation;
    this.data.phase = "starting";
    this.data.error = null;
    try {
      await this.steps.startApplicationServices();
      await this.steps.controller.start();
      // The companion client shows its own failures on its page.
      this.steps.companion.bootstrap().catch(() => undefined);
      if (!this.unlisten) {
        const unlisten = await this.steps.subscribeEnterpriseSynced(() => {
          this.steps.enterpriseRefresh().catch((error) => this.steps.showBannerError(errorText(error)));
        });
        if (generation !== this.generation) {
          unlisten();
          return;
        }
        this.unlisten = unlisten;
      }
      if (generation !== this.generation) return;
      this.data.phase = "ready";
    } catch (error) {
      if (generation !== this.generation) return;
      this.teardown();
      this.data.error = errorText(error);
      this.data.phase = "failed";
    }
  }

  /** Unmount: remove the subscription, stop the companion client and the controller. */
  dispose(): void {
    this.generation += 1;
    this.teardown();
  }

  private teardown(): void {
    this.unlisten?.();
    this.unlisten = null;
    this.steps.companion.stop();
    this.steps.controller.stop();
  }
}
