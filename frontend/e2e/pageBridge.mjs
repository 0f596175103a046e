// Gives the page `invoke` / `listen` through playwright's bindings, carried
// to the headless back end. No socket: the page runs under the policy the
// program sends, which allows no such connection. The URLs the page hands to
// the system browser are recorded in `backend.openedUrls`.

/** Installs the bridge in every page of `context`, before the page's own scripts. */
export async function installPageBridge(context, backend) {
  await context.exposeBinding("__morvaneTestCall", (_source, cmd, args) => backend.call(cmd, args));
  await context.exposeBinding("__morvaneTestOpenUrl", (_source, url) => void backend.openedUrls.push(url));
  backend.onEvent((event, payload) => {
    for (const page of context.pages()) {
      page.evaluate(([name, value]) => window.__morvaneTestEvent?.(name, value), [event, payload]).catch(() => {});
    }
  });
  await context.addInitScript({ content: PAGE_BRIDGE_SCRIPT });
}

const PAGE_BRIDGE_SCRIPT = `(() => {
  const handlers = new Map();
  Object.defineProperty(window, "__morvaneTestEvent", {
    value: (event, payload) => {
      for (const handler of handlers.get(event) ?? []) handler(payload);
    },
  });
  const nothing = async () => {};
  window.__morvane = {
    async invoke(cmd, args) {
      const answer = await window.__morvaneTestCall(cmd, args);
      if (answer.ok) return answer.value;
      throw answer.error;
    },
    async listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return () => handlers.get(event)?.delete(handler);
    },
    window: {
      minimize: nothing,
      toggleMaximize: nothing,
      isMaximized: async () => false,
      startDragging: nothing,
      close: nothing,
      destroy: nothing,
    },
    openUrl: async (url) => {
      await window.__morvaneTestOpenUrl(url);
    },
  };
})();`;
