import { describe, expect, it } from "vitest";
import { installRecordingBridge, type RecordedCall } from "./fakeBridge";
import {
  NEW_SKILL_BODY,
  NEW_SKILL_YAML,
  SKILLS_REFRESHED_KEPT,
  PUBLISH_CONNECT,
  PUBLISH_FINISH_EDITS,
  PUBLISH_READ_ONLY,
  PUBLISH_SAVED,
  SKILL_CREATED,
  SKILL_PUBLISHED,
  SkillsStore,
} from "../../src/stores/skillsStore";

const summary = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  name: id.toUpperCase(),
  description: "d",
  enabled: true,
  managed: false,
  managedBy: null,
  syncStatus: null,
  diagnostics: [],
  resourceCount: 0,
  ...extra,
});
const record = (id: string, extra: Record<string, unknown> = {}) => ({
  ...summary(id),
  metadataYaml: `name: "${id}"\ndescription: "d"`,
  body: "# Body",
  contentSha256: `hash-${id}`,
  ...extra,
});

// A back end holding skills by id; `fail` names commands that reject.
function backend(skills: Record<string, any>, fail: Record<string, string> = {}) {
  const bridge = installRecordingBridge((call: RecordedCall) => {
    if (fail[call.cmd]) throw fail[call.cmd];
    const args = call.args as any;
    switch (call.cmd) {
      case "list_skills":
        return Object.keys(skills).sort().map((id) => summary(id, skills[id]));
      case "get_skill":
        return record(args.id, skills[args.id]);
      case "list_skill_resources":
        return [{ path: "notes.md", kind: "file", sizeBytes: 1, sha256: "n1" }];
      case "save_skill":
        skills["new-skill"] = {};
        return record("new-skill");
      case "publish_skill_to_enterprise":
        skills[args.id] = { managed: true, managedBy: "enterprise_publisher" };
        return record(args.id, skills[args.id]);
      case "write_skill_resource_binary":
        return { path: args.input.path, kind: "file", sizeBytes: 1, sha256: "u1" };
      default:
        return null;
    }
  });
  return { bridge, store: new SkillsStore() };
}

const sent = (calls: RecordedCall[], cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe("skills store", () => {
  it("creates a skill with the starting front matter and selects it", async () => {
    const { bridge, store } = backend({ alpha: {} });
    await store.refresh();
    expect(store.data.selectedId).toBe("alpha");
    await store.createSkill();
    expect(sent(bridge.calls, "save_skill")).toEqual([
      { input: { metadataYaml: NEW_SKILL_YAML, body: NEW_SKILL_BODY, enabled: true } },
    ]);
    expect(NEW_SKILL_YAML).toBe('name: "new-skill"\ndescription: "Describe when this skill should be used."');
    expect(store.data.selectedId).toBe("new-skill");
    expect(store.data.message).toBe(SKILL_CREATED);
  });

  it("a save refused for a changed file shows the back end's text and keeps the edits", async () => {
    const stale = "File changed before write. expectedSha256=hash-alpha, actualSha256=other.";
    const { bridge, store } = backend({ alpha: {} }, { save_skill: stale });
    await store.refresh();
    store.data.body = "# Edited";
    await store.save();
    expect(sent(bridge.calls, "save_skill")[0]).toEqual({
      input: { id: "alpha", metadataYaml: 'name: "alpha"\ndescription: "d"', body: "# Edited", enabled: true, expectedSha256: "hash-alpha" },
    });
    expect(store.data.error).toBe(stale);
    expect(store.data.body).toBe("# Edited");
    expect(store.dirty).toBe(true);
  });

  it("a refresh during edits updates only the sync fields", async () => {
    const skills: Record<string, any> = { alpha: {} };
    const { bridge, store } = backend(skills);
    await store.refresh();
    store.data.body = "# Edited";
    skills.alpha = { name: "Renamed", syncStatus: "error", diagnostics: ["x"] };
    const gets = sent(bridge.calls, "get_skill").length;
    await store.refresh();
    expect(sent(bridge.calls, "get_skill").length).toBe(gets);
    expect(store.data.body).toBe("# Edited");
    expect(store.data.selected.name).toBe("ALPHA");
    expect(store.data.selected.syncStatus).toBe("error");
    expect(store.data.selected.diagnostics).toEqual(["x"]);
    expect(store.data.message).toBe(SKILLS_REFRESHED_KEPT);
  });

  it("a failed switch returns the check box; uploads name the replaced file's hash", async () => {
    const { bridge, store } = backend({ alpha: {} }, { set_skill_enabled: "Skill 'alpha' was not found." });
    await store.refresh();
    await store.setEnabled(false);
    expect(store.data.enabled).toBe(true);
    expect(store.data.error).toBe("Skill 'alpha' was not found.");

    const file = new File(["x"], "notes.md");
    for (const [path, hash] of [["notes.md", "n1"], ["other.md", null]] as const) {
      store.openResourceDialog({ kind: "upload", file });
      store.data.resourcePath = path;
      await store.confirmResourceDialog(async () => "data:text/plain;base64,eA==");
      expect(sent(bridge.calls, "write_skill_resource_binary").at(-1)).toEqual({
        input: { skillId: "alpha", path, contentBase64: "eA==", expectedSha256: hash, createParents: true },
      });
    }
    store.openResourceDialog({ kind: "upload", file });
    expect(store.uploadDescription()).toBe("A file already exists at notes.md. Uploading will replace it.");
  });

  it("publishes only as an owner or admin, then offers an update", async () => {
    const { bridge, store } = backend({ alpha: {}, managed: { managed: true, managedBy: "enterprise" } });
    const admin = { connected: true, status: "active", role: "admin" };
    await store.refresh();
    for (const connection of [null, { ...admin, role: "Admin" }, { ...admin, status: "disconnected" }]) {
      expect(store.publishAllowed(connection)).toBe(false);
      expect(store.publishTooltip(connection)).toBe(PUBLISH_CONNECT);
    }
    expect(store.publishLabel).toBe("Publish");
    expect(store.publishTooltip(admin)).toBe(PUBLISH_SAVED);
    store.data.body = "# Edited";
    expect(store.publishTooltip(admin)).toBe(PUBLISH_FINISH_EDITS);
    await store.publish(admin);
    expect(sent(bridge.calls, "publish_skill_to_enterprise")).toEqual([]);
    store.data.body = store.data.selected.body;

    await store.publish(admin);
    expect(sent(bridge.calls, "publish_skill_to_enterprise")).toEqual([{ id: "alpha" }]);
    expect(store.data.message).toBe(SKILL_PUBLISHED);
    expect(store.publishLabel).toBe("Publish update");

    await store.select("managed");
    expect(store.publishAllowed(admin)).toBe(false);
    expect(store.publishTooltip(admin)).toBe(PUBLISH_READ_ONLY);
  });
});
