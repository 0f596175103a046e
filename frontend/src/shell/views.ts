import { defineAsyncComponent, type Component } from "vue";
import type { ViewKey } from "./ShellController";

// Each page's code is loaded the first time its view is shown.
export const VIEW_COMPONENTS: Record<ViewKey, Component> = {
  workspace: defineAsyncComponent(() => import("../chat/ChatPane.vue")),
  process: defineAsyncComponent(() => import("../process/ProcessHub.vue")),
  "process-run": defineAsyncComponent(() => import("../process/ProcessRunPane.vue")),
  triggers: defineAsyncComponent(() => import("../pages/TriggersPage.vue")),
  skills: defineAsyncComponent(() => import("../pages/SkillsPage.vue")),
  varrel: defineAsyncComponent(() => import("../pages/VarrelPage.vue")),
  settings: defineAsyncComponent(() => import("../pages/SettingsPage.vue")),
  "process-design": defineAsyncComponent(() => import("../process/ProcessBoardEditor.vue")),
};

/** The rail entry highlighted for a view. */
export function railViewOf(view: ViewKey): ViewKey {
  return view === "process-design" || view === "process-run" ? "process" : view;
}
