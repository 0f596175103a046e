import { afterEach, describe, expect, it } from "vitest";
import { createApp, defineComponent, h, nextTick, reactive } from "vue";
import VarrelPage from "../../src/pages/VarrelPage.vue";

const mounted: { unmount(): void }[] = [];
afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount();
  document.body.innerHTML = "";
});

function renderPage(initial: Partial<Record<string, unknown>> = {}) {
  const events: unknown[][] = [];
  const props = reactive({
    status: "not_configured",
    pairingUrl: null as string | null,
    roomId: null as string | null,
    connected: false,
    verifiedClientId: null,
    busy: false,
    error: null as string | null,
    ...initial,
  });
  const host = document.createElement("div");
  document.body.appendChild(host);
  const app = createApp(
    defineComponent(() => () =>
      h(VarrelPage, {
        ...props,
        onConfigure: (code: string) => events.push(["configure", code]),
        onReset: () => events.push(["reset"]),
      }),
    ),
  );
  app.mount(host);
  mounted.push(app);
  return { host, props, events };
}

const text = (host: HTMLElement, selector: string) => host.querySelector(selector)?.textContent?.trim();

describe("Varrel page", () => {
  it("names each pairing state and the link state", async () => {
    const { host, props } = renderPage();
    const cases: [string, boolean, string, string][] = [
      ["not_configured", false, "Not configured", "Disconnected"],
      ["waiting", true, "Waiting for phone", "Connected"],
      ["paired", true, "Varrel paired", "Connected"],
      ["offline", false, "Relay offline", "Disconnected"],
      ["anything", false, "Not configured", "Disconnected"],
    ];
    for (const [status, connected, heading, link] of cases) {
      Object.assign(props, { status, connected });
      await nextTick();
      expect([text(host, "h2"), text(host, ".link")]).toEqual([heading, link]);
    }
  });

  it("saves only a full code while not busy, and sends it normalised", async () => {
    const { host, props, events } = renderPage();
    const input = host.querySelector<HTMLInputElement>("#varrel-code")!;
    const save = [...host.querySelectorAll("button")].find((b) => b.textContent?.trim() === "Save")!;
    expect(input.type).toBe("password");
    expect(input.maxLength).toBe(4);
    const type = async (value: string) => {
      input.value = value;
      input.dispatchEvent(new Event("input"));
      await nextTick();
    };
    await type("a b9");
    expect(save.disabled).toBe(true);
    await type("ab-9c");
    expect(save.disabled).toBe(false);
    props.busy = true;
    await nextTick();
    expect(save.disabled).toBe(true);
    props.busy = false;
    await nextTick();
    host.querySelector("form")!.dispatchEvent(new Event("submit"));
    expect(events).toEqual([["configure", "AB9C"]]);
  });

  it("shows the error, and Reset Varrel room only with a room", async () => {
    const { host, props, events } = renderPage({ error: "Varrel room request failed with 503" });
    const reset = () => [...host.querySelectorAll("button")].find((b) => b.textContent?.trim() === "Reset Varrel room");
    expect(text(host, ".error")).toBe("Varrel room request failed with 503");
    expect(reset()).toBeUndefined();
    props.roomId = "room-1";
    await nextTick();
    reset()!.click();
    expect(events).toEqual([["reset"]]);
  });
});
