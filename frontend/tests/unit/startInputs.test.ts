import { afterEach, describe, expect, it } from "vitest";
import { createApp, h, nextTick } from "vue";
import ProcessStartInputsModal from "../../src/process/ProcessStartInputsModal.vue";
import {
  INVALID_VALUE_TEXT,
  NOT_AN_ARRAY_TEXT,
  NOT_AN_OBJECT_TEXT,
  NOT_A_NUMBER_TEXT,
  REQUIRED_TEXT,
  controlOf,
  initialEntries,
  parseStartInputs,
  startInputHint,
} from "../../src/process/startInputValues";
import type { StartInputField } from "../../src/shell/processStart";

const amount: StartInputField = { id: "f-amount", name: "Amount", dataType: "number", required: true };
const tags: StartInputField = { id: "f-tags", name: "Tags", dataType: "text", isArray: true, required: true };
const note: StartInputField = { id: "f-note", name: "Note", dataType: "text" };
const payload: StartInputField = { id: "f-payload", name: "Payload", dataType: "object" };
const raw: StartInputField = { id: "f-raw", name: " ", dataType: "json" };
const urgent: StartInputField = { id: "f-urgent", name: "Urgent", dataType: "boolean" };

describe("start input parsing", () => {
  it.each([
    ["number text", amount, "12", { value: 12 }],
    ["number with blanks", amount, " 1.5 ", { value: 1.5 }],
    ["non-number", amount, "abc", { error: NOT_A_NUMBER_TEXT }],
    ["infinite number", amount, "1e999", { error: NOT_A_NUMBER_TEXT }],
    ["number from a number input", amount, 7, { value: 7 }],
    ["array", tags, '["x"]', { value: ["x"] }],
    ["object in an array field", tags, '{"a": 1}', { error: NOT_AN_ARRAY_TEXT }],
    ["object", payload, '{"a": 1}', { value: { a: 1 } }],
    ["list in an object field", payload, "[]", { error: NOT_AN_OBJECT_TEXT }],
    ["null in an object field", payload, "null", { error: NOT_AN_OBJECT_TEXT }],
    ["any json", raw, "[1, 2]", { value: [1, 2] }],
    ["text passes unchanged", note, "  keep  ", { value: "  keep  " }],
    ["blank optional text is left out", note, "   ", {}],
    ["blank required number", amount, "", { error: REQUIRED_TEXT }],
    ["unchecked boolean", urgent, false, { value: false }],
  ] as const)("%s", (_name, field, entry, expected) => {
    const { values, errors } = parseStartInputs([field], { [field.id]: entry });
    expect("value" in expected ? values[field.id] : undefined).toEqual("value" in expected ? expected.value : undefined);
    expect(errors[field.id]).toBe("error" in expected ? expected.error : undefined);
    if (!("value" in expected)) expect(field.id in values).toBe(false);
  });

  it("shows the JSON parser's message for a syntax error", () => {
    const { errors } = parseStartInputs([tags], { [tags.id]: "[1," });
    expect(errors[tags.id]).toBeTruthy();
    expect(errors[tags.id]).not.toBe(INVALID_VALUE_TEXT);
    expect(errors[tags.id]).not.toBe(NOT_AN_ARRAY_TEXT);
  });

  it("picks controls and hints by type", () => {
    expect([amount, tags, note, payload, urgent, { id: "d", dataType: "date" }, { id: "t", dataType: "datetime" }].map(controlOf)).toEqual([
      "number",
      "textarea",
      "text",
      "textarea",
      "checkbox",
      "date",
      "datetime-local",
    ]);
    expect(controlOf({ id: "b", dataType: "boolean", isArray: true })).toBe("textarea");
    expect(startInputHint({ ...tags, description: "Labels to apply." })).toBe("Labels to apply. - text / array / required");
    expect(startInputHint(note)).toBe("text");
  });

  it("fills initial values, JSON fields pretty-printed", () => {
    expect(initialEntries([amount, tags, note, urgent, payload], { "f-amount": 3, "f-tags": ["x"], "f-urgent": true })).toEqual({
      "f-amount": "3",
      "f-tags": '[\n  "x"\n]',
      "f-note": "",
      "f-urgent": true,
      "f-payload": "",
    });
  });
});

describe("start inputs dialog", () => {
  const apps: { unmount(): void }[] = [];
  afterEach(() => {
    while (apps.length) apps.pop()!.unmount();
    document.body.innerHTML = "";
  });

  async function render(fields: StartInputField[]) {
    const submitted: Record<string, unknown>[] = [];
    const host = document.createElement("div");
    document.body.appendChild(host);
    const app = createApp({
      render: () =>
        h(ProcessStartInputsModal, { open: true, title: "Start T", fields, onSubmit: (v: Record<string, unknown>) => submitted.push(v) }),
    });
    app.mount(host);
    apps.push(app);
    await nextTick();
    const fieldEl = (id: string) => document.querySelector(`[data-field-id="${id}"]`)!;
    const enter = async (id: string, text: string) => {
      const control = fieldEl(id).querySelector("input, textarea") as HTMLInputElement;
      control.value = text;
      control.dispatchEvent(new Event("input"));
      await nextTick();
    };
    const start = async () => {
      (document.querySelector("form") as HTMLFormElement).dispatchEvent(new Event("submit", { cancelable: true }));
      await nextTick();
    };
    const errorOf = (id: string) => fieldEl(id).querySelector(".error")?.textContent ?? null;
    return { submitted, enter, start, errorOf };
  }

  it("sends nothing until required fields hold valid values, then values keyed by field id", async () => {
    const { submitted, enter, start, errorOf } = await render([amount, tags, note]);
    await start();
    expect(submitted).toEqual([]);
    expect([errorOf("f-amount"), errorOf("f-tags"), errorOf("f-note")]).toEqual([REQUIRED_TEXT, REQUIRED_TEXT, null]);

    await enter("f-amount", "12");
    await enter("f-tags", '{"a": 1}');
    await start();
    expect(submitted).toEqual([]);
    expect(errorOf("f-tags")).toBe(NOT_AN_ARRAY_TEXT);
    expect(errorOf("f-amount")).toBeNull();

    await enter("f-tags", '["x"]');
    await start();
    expect(submitted).toEqual([{ "f-amount": 12, "f-tags": ["x"] }]);
  });
});
