import { afterEach, describe, expect, it } from "vitest";
import { createApp, defineComponent, h, nextTick, reactive } from "vue";
import AppConfirmDialog from "../../src/shell/components/AppConfirmDialog.vue";
import AppDropdown from "../../src/shell/components/AppDropdown.vue";

const mounted: { unmount(): void }[] = [];
afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount();
  document.body.innerHTML = "";
});

function mount(component: ReturnType<typeof defineComponent>) {
  const host = document.createElement("div");
  document.body.appendChild(host);
  const app = createApp(component);
  app.mount(host);
  mounted.push(app);
  return host;
}

const press = (target: EventTarget, key: string, shiftKey = false) =>
  target.dispatchEvent(new KeyboardEvent("keydown", { key, shiftKey, bubbles: true }));

describe("confirmation dialog", () => {
  function renderDialog(busy: boolean) {
    const events: string[] = [];
    const props = reactive({ open: false, busy });
    mount(
      defineComponent(() => () =>
        h("div", [
          h("button", { id: "opener" }, "Delete"),
          h(AppConfirmDialog, {
            ...props,
            title: "Delete skill?",
            destructive: true,
            onConfirm: () => events.push("confirm"),
            onCancel: () => events.push("cancel"),
          }),
        ]),
      ),
    );
    return { events, props };
  }

  it("focuses Cancel on opening, cycles Tab, cancels on Escape and returns the focus", async () => {
    const { events, props } = renderDialog(false);
    const opener = document.getElementById("opener")!;
    opener.focus();
    props.open = true;
    await nextTick();
    await nextTick();
    const [cancel, confirm] = Array.from(document.querySelectorAll<HTMLButtonElement>(".confirm-dialog button"));
    expect(document.activeElement).toBe(cancel);
    expect(document.querySelector(".confirm-dialog")!.textContent).toContain("Confirmation");
    press(cancel, "Tab");
    expect(document.activeElement).toBe(confirm);
    press(confirm, "Tab");
    expect(document.activeElement).toBe(cancel);
    press(cancel, "Tab", true);
    expect(document.activeElement).toBe(confirm);
    press(confirm, "Escape");
    expect(events).toEqual(["cancel"]);
    props.open = false;
    await nextTick();
    expect(document.activeElement).toBe(opener);
  });

  it("a busy dialog ignores Escape, the backdrop and both buttons", async () => {
    const { events, props } = renderDialog(true);
    props.open = true;
    await nextTick();
    const buttons = Array.from(document.querySelectorAll<HTMLButtonElement>(".confirm-dialog button"));
    expect(buttons.map((b) => [b.textContent!.trim(), b.disabled])).toEqual([
      ["Cancel", true],
      ["Working…", true],
    ]);
    press(document.querySelector(".confirm-dialog")!, "Escape");
    (document.querySelector(".confirm-backdrop") as HTMLElement).click();
    buttons.forEach((b) => b.click());
    expect(events).toEqual([]);
  });
});

describe("dropdown", () => {
  it("stays open on a press inside its panel and closes on a press elsewhere or Escape", async () => {
    const host = mount(
      defineComponent(() => () =>
        h("div", [
          h("p", { id: "outside" }, "elsewhere"),
          h(AppDropdown, null, {
            trigger: ({ toggle }: { toggle: () => void }) => h("button", { id: "trigger", onClick: toggle }, "Menu"),
            default: () => h("p", { id: "inside" }, "item"),
          }),
        ]),
      ),
    );
    const pointer = (id: string) =>
      host.querySelector(`#${id}`)!.dispatchEvent(new Event("pointerdown", { bubbles: true }));
    (host.querySelector("#trigger") as HTMLElement).click();
    await nextTick();
    pointer("inside");
    await nextTick();
    expect(host.querySelector("#inside")).not.toBeNull();
    pointer("outside");
    await nextTick();
    expect(host.querySelector("#inside")).toBeNull();
    (host.querySelector("#trigger") as HTMLElement).click();
    await nextTick();
    press(document, "Escape");
    await nextTick();
    expect(host.querySelector("#inside")).toBeNull();
  });
});
