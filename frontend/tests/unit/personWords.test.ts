import { describe, expect, it } from "vitest";
import { canTryAgain, failureDetail, retryMessageOf } from "../../src/chat/runOutcome";
import { authorOf, shownContent } from "../../src/chat/messageRows";
import { approvalToolName, effectWords, toolDisplayName } from "../../src/shell/toolWords";
import { approvalView } from "../../src/chat/approvalCard";
import { unmappedStartInputs, unmappedStartInputsWarning } from "../../src/process/boardChecks";
import type { FlowNode } from "../../src/process/processBoard";

describe("a failed run", () => {
  const run = { id: "r1", status: "failed", summary: "OpenAI answered 401 Unauthorized: Incorrect API key provided.", rootMessageId: "m1" };
  const step = (detail: string) => ({ id: "s1", runId: "r1", stepType: "run_failure", status: "failed", detail });

  // [full text kept in the run's details, Try again offered]
  const CASES: [string | null, boolean][] = [
    ['OpenAI streaming request failed with HTTP 401: {"error":{"message":"Incorrect API key provided."}}', true],
    ["service.unavailable: OpenAI request failed with HTTP 503: busy", true],
    ["input.invalid: OpenAI request failed with HTTP 400: bad request", false],
    [null, true],
  ];
  it.each(CASES)("kept as %j", (detail, retry) => {
    const steps = detail === null ? [] : [step(detail), { ...step("other run"), runId: "r2" }];
    expect(failureDetail(run, steps)).toBe(detail);
    expect(canTryAgain(run, steps)).toBe(retry);
  });

  it("is neither detailed nor retried once it completed or was stopped", () => {
    for (const ended of [{ ...run, status: "completed" }, { ...run, summary: "Stopped by user" }]) {
      expect(failureDetail(ended, [step("x")])).toBeNull();
      expect(canTryAgain(ended, [step("x")])).toBe(false);
    }
  });

  it("sends its message again with the files it carried, from where they were attached", () => {
    const messages = [
      { id: "m0", role: "user", content: "Earlier" },
      {
        id: "m1",
        role: "user",
        content: "Summarise these",
        attachments: [
          { metadataJson: JSON.stringify({ sourcePath: "/home/u/a.pdf" }) },
          { metadataJson: "{broken" },
          { metadataJson: null },
        ],
      },
    ];
    expect(retryMessageOf(run, messages)).toEqual({ content: "Summarise these", attachments: [{ path: "/home/u/a.pdf" }] });
    expect(retryMessageOf({ ...run, rootMessageId: "gone" }, messages)).toBeNull();
  });
});

describe("a requested change", () => {
  it("shows the person's own feedback as their message, without the program's instruction", () => {
    const wrapped = {
      role: "user",
      agentName: null,
      content:
        "Do not execute the pending write request for internal.workspace.apply_patch yet. Revise the plan using this feedback:\n\nUse fewer lines",
    };
    expect(shownContent(wrapped)).toBe("Use fewer lines");
    expect(authorOf(wrapped)).toBe("You");
    expect(shownContent({ role: "user", content: "Do not execute anything yet." })).toBe("Do not execute anything yet.");
    expect(shownContent({ role: "assistant", content: wrapped.content })).toBe(wrapped.content);
  });
});

describe("tools in words", () => {
  it("names tools by their display name, never their id", () => {
    expect(toolDisplayName("internal.workspace.apply_patch")).toBe("Apply patch");
    expect(toolDisplayName("internal.internal.pdf.read_text")).toBe("Read text");
    expect(toolDisplayName("internal.process.file_access")).toBe("Node permissions");
    expect(toolDisplayName("")).toBe("Tool");
  });

  // [approval, tool, effect]
  const APPROVALS: [object, string, string][] = [
    [
      { capabilityId: "internal.workspace.apply_patch", capabilityName: "internal.workspace.apply_patch", effect: "may_write", approvalDetails: { actorName: "internal", actorType: "server", operationName: "internal.workspace.apply_patch", operationType: "tool" } },
      "Apply patch",
      "Writes files",
    ],
    [
      { capabilityId: "mcp:echo-server:echo", capabilityName: "echo-server.echo", effect: "may_write", approvalDetails: { actorName: "echo-server", actorType: "server", operationName: "echo", operationType: "tool" } },
      "echo",
      "Runs a remote tool",
    ],
    [
      { capabilityId: "a2a:planner", capabilityName: "Planner", effect: "may_write", approvalDetails: { actorName: "Planner", actorType: "agent", operationName: "send", operationType: "tool" } },
      "Planner",
      "Hands work to a remote agent",
    ],
  ];
  it.each(APPROVALS)("%j", (approval, tool, effect) => {
    expect(approvalToolName(approval)).toBe(tool);
    expect(effectWords(approval)).toBe(effect);
  });

  it("shows the arguments of a call that leaves the program, and not of a built-in one", () => {
    const mcp = approvalView({
      capabilityName: "echo-server.echo",
      effect: "may_write",
      approvalDetails: { actorName: "echo-server", actorType: "server", operationName: "echo", operationType: "tool", argumentsJson: '{"text":"hello","n":2}' },
    });
    expect(mcp.owner).toEqual({ kind: "server", name: "echo-server" });
    expect(mcp.arguments).toEqual([
      { label: "text", value: "hello" },
      { label: "n", value: "2" },
    ]);
    expect(mcp.targetIsPath).toBe(false);
    const builtin = approvalView({
      capabilityName: "internal.workspace.apply_patch",
      effect: "may_write",
      approvalDetails: { actorName: "internal", actorType: "server", operationName: "internal.workspace.apply_patch", operationType: "tool", argumentsJson: '{"patch":"x"}' },
    });
    expect(builtin.arguments).toEqual([]);
    expect(builtin.owner).toBeNull();
  });
});

describe("the designer's start inputs", () => {
  const field = (id: string, name: string) => ({ id, name, dataType: "text" as const, isArray: false, required: true, description: "", children: [] });
  const ref = (sourceOutputId: string) => ({ id: `ref-${sourceOutputId}`, sourceNodeId: "terminal-start", sourceOutputId, name: "", description: "", required: true });
  const nodes = (mapped: string[]): FlowNode[] => [
    { id: "terminal-start", type: "terminal", label: "Start", x: 0, y: 0, startSettings: { inputs: [field("f1", "Fruit"), field("f2", "")] } },
    { id: "p", type: "process", label: "Pick", x: 0, y: 100, processSettings: { inputs: mapped.map(ref) } as any },
  ];
  it("warns of start inputs no step maps, by name", () => {
    expect(unmappedStartInputs(nodes([]))).toEqual(["Fruit", "f2"]);
    expect(unmappedStartInputsWarning(nodes(["f1"]))).toBe('The start input "f2" is mapped by no step; map it in a step\'s inputs or remove it.');
    expect(unmappedStartInputsWarning(nodes(["f1", "f2"]))).toBeNull();
  });
});
