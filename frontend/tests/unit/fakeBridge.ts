import type { MorvaneBridge } from "../../src/bridge";

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

/** Installs a bridge that records every call and answers with `answer`. */
export function installRecordingBridge(answer: (call: RecordedCall) => unknown = () => null) {
  const calls: RecordedCall[] = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const bridge: MorvaneBridge = {
    async invoke(cmd, args) {
      const call = { cmd, args: JSON.parse(JSON.stringify(args)) };
      calls.push(call);
      return answer(call);
    },
    async listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
  };
  window.__morvane = bridge;
  return {
    calls,
    emit(event: string, payload: unknown) {
      for (const handler of listeners.get(event) ?? []) handler(payload);
    },
    listenerCount: (event: string) => listeners.get(event)?.size ?? 0,
  };
}
