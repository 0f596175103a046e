import { describe, expect, it } from "vitest";
import {
  A2A_HEADERS_UNIQUE,
  A2A_HEADER_NEEDS_NAME,
  A2A_NAME_REQUIRED,
  A2A_POLLING_RANGE,
  A2A_TIMEOUT_RANGE,
  A2A_URL_INVALID,
  A2A_URL_NEEDS_HTTPS,
  A2A_URL_REQUIRED,
  a2aFormFromRecord,
  a2aRecord,
  newA2aForm,
  validateA2aForm,
  type A2aAgentForm,
} from "../../src/settings/a2aAgentForm";

function form(change: Partial<A2aAgentForm> = {}): A2aAgentForm {
  return { ...newA2aForm(), name: "peer", cardUrl: "https://agent.test/card", ...change };
}

describe("A2A agent form", () => {
  it.each([
    ["a blank name", form({ name: " " }), A2A_NAME_REQUIRED],
    ["a blank card URL", form({ cardUrl: " " }), A2A_URL_REQUIRED],
    ["a card URL that does not parse", form({ cardUrl: "card" }), A2A_URL_INVALID],
    ["plain HTTP on the network", form({ cardUrl: "http://192.168.1.5/card" }), A2A_URL_NEEDS_HTTPS],
    ["plain HTTP to 127.0.0.2", form({ cardUrl: "http://127.0.0.2/card" }), A2A_URL_NEEDS_HTTPS],
    ["a time-out below what is stored", form({ timeoutSeconds: 4 }), A2A_TIMEOUT_RANGE],
    ["a fractional time-out", form({ timeoutSeconds: "5.5" }), A2A_TIMEOUT_RANGE],
    ["a polling interval of 301", form({ pollingIntervalSeconds: 301 }), A2A_POLLING_RANGE],
    [
      "header names equal but for case",
      form({ headers: [{ name: "X-Key", value: "a", configured: false }, { name: "x-key ", value: "", configured: true }] }),
      A2A_HEADERS_UNIQUE,
    ],
    ["a stored header without a name", form({ headers: [{ name: " ", value: "", configured: true }] }), A2A_HEADER_NEEDS_NAME],
    ["plain HTTP to localhost", form({ cardUrl: "http://LOCALHOST:8080/card" }), null],
    ["plain HTTP to [::1]", form({ cardUrl: "http://[::1]:8080/card" }), null],
  ])("%s", (_, input, expected) => {
    expect(validateA2aForm(input)).toBe(expected);
  });

  it("sends every named header as a secret and keeps a stored value it was not given", () => {
    const edited = a2aFormFromRecord({
      id: "a2a-1",
      name: "peer",
      description: null,
      cardUrl: "http://127.0.0.1:9/card",
      timeoutSeconds: 60,
      pollingIntervalSeconds: 3,
      headers: [{ name: "X-Key", secret: true, configured: true }],
      enabled: false,
    });
    edited.headers.push({ name: " ", value: "", configured: false });
    expect(a2aRecord(edited)).toEqual({
      id: "a2a-1",
      name: "peer",
      description: null,
      cardUrl: "http://127.0.0.1:9/card",
      timeoutSeconds: 60,
      pollingIntervalSeconds: 3,
      headers: [{ name: "X-Key", value: null, secret: true, configured: true }],
      enabled: false,
    });
  });
});
