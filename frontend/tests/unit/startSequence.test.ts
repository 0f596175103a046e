import { describe, expect, it, vi } from "vitest";
import { StartSequence, type StartSteps } from "../../src/shell/startSequence";

function makeSteps(overrides: Partial<StartSteps> = {}) {
  const log: string[] = [];
  let syncedHandler: (() => void) | null = null;
  const steps: StartSteps = {
    startApplicationServices: vi.fn(async () => {
      log.push("services");
      return null;
    }),
    controller: {
      start: vi.fn(async () => {
        log.push("controller.start");
      }),
      stop: vi.fn(() => {
        log.push("controller.stop");
      }),
    },
    companion: {
      bootstrap: vi.fn(async () => {
        log.push("companion.bootstrap");
      }),
      stop: vi.fn(() => {
        log.push("companion.stop");
      }),
    },
    subscribeEnterpriseSynced: vi.fn(async (handler: () => void) => {
      log.push("subscribe");
      syncedHandler = handler;
      return () => {
        log.push("unsubscribe");
        syncedHandler = null;
      };
    }),
    enterpriseRefresh: vi.fn(async () => {
      log.push("enterprise.refresh");
    }),
    showBannerError: vi.fn(),
    ...overrides,
  };
  return { steps, log, fireSynced: () => syncedHandler?.() };
}

describe("start sequence", () => {
  it("runs every step in order and becomes ready", async () => {
    const { steps, log, fireSynced } = makeSteps();
    const sequence = new StartSequence(steps);
    expect(sequence.data.phase).toBe("starting");
    await sequence.run();
    expect(sequence.data).toEqual({ phase: "ready", error: null });
    expect(log).toEqual(["services", "controller.start", "companion.bootstrap", "subscribe"]);
    fireSynced();
    await Promise.resolve();
    expect(steps.enterpriseRefresh).toHaveBeenCalledTimes(1);
  });

  it("shows a failed enterprise refresh in the banner", async () => {
    const { steps, fireSynced } = makeSteps({
      enterpriseRefresh: async () => {
        throw new Error("Enterprise sign-in expired.");
      },
    });
    const sequence = new StartSequence(steps);
    await sequence.run();
    fireSynced();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(steps.showBannerError).toHaveBeenCalledWith("Enterprise sign-in expired.");
    expect(sequence.data.phase).toBe("ready");
  });

  // [failing step, error value, step that must not have run]
  const FAILURES: ["services" | "controller" | "subscribe", unknown, string][] = [
    ["services", "Database storage kernel has not been started.", "controller.start"],
    ["controller", new Error("Workspace failed to load."), "subscribe"],
    ["subscribe", { message: "Event channel closed." }, "unsubscribe"],
  ];

  it.each(FAILURES)("a failing %s step shows the failed phase and undoes the start", async (step, error, notRun) => {
    const { steps, log } = makeSteps();
    const failing = async (): Promise<never> => {
      throw error;
    };
    if (step === "services") steps.startApplicationServices = failing;
    if (step === "controller") steps.controller.start = failing;
    if (step === "subscribe") steps.subscribeEnterpriseSynced = failing;
    const sequence = new StartSequence(steps);
    await sequence.run();
    const expectedText = typeof error === "string" ? error : (error as { message: string }).message;
    expect(sequence.data).toEqual({ phase: "failed", error: expectedText });
    expect(log).not.toContain(notRun);
    expect(log.slice(-2)).toEqual(["companion.stop", "controller.stop"]);
  });

  it("Refresh reruns the whole sequence and can then succeed", async () => {
    let available = false;
    const { steps, log } = makeSteps({
      startApplicationServices: async () => {
        log.push("services");
        if (!available) throw "Database storage kernel has not been started.";
        return null;
      },
    });
    const sequence = new StartSequence(steps);
    await sequence.run();
    expect(sequence.data.phase).toBe("failed");
    await sequence.run();
    expect(sequence.data).toEqual({ phase: "failed", error: "Database storage kernel has not been started." });
    available = true;
    const rerun = sequence.run();
    expect(sequence.data).toEqual({ phase: "starting", error: null });
    await rerun;
    expect(sequence.data.phase).toBe("ready");
    expect(log.filter((entry) => entry === "services")).toHaveLength(3);
    expect(log.filter((entry) => entry === "subscribe")).toHaveLength(1);
  });

  it("dispose removes the subscription and stops the services", async () => {
    const { steps, log } = makeSteps();
    const sequence = new StartSequence(steps);
    await sequence.run();
    sequence.dispose();
    expect(log.slice(-3)).toEqual(["unsubscribe", "companion.stop", "controller.stop"]);
  });
});
