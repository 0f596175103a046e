// Browser tests of the Skills page on a program started with a new data
// folder: a person creates a skill, saves over a change made on disk (the
// back end refuses it and the edits stay), and meets a skill the
// organization manages, whose rows sqlite3 writes into the program's database.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { appendFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { HeadlessBackend } from "./headlessBackend.mjs";

const MANAGED_SKILL_MD = "---\nname: org-skill\ndescription: From the organization\n---\nFollow the policy.\n";

/** Runs the skills tests; `h` carries the runner's helpers. */
export async function runSkillsSuite(h) {
  const { test, assert, waitFor, launchContext, watchPage, appUrl } = h;
  const backend = new HeadlessBackend();
  await backend.start(h.program);
  const data = join(backend.dataHome, "com.morvane.desktop");
  const skills = join(data, "files", "skills");
  const { context, close } = await launchContext(backend);
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    h.setFailurePage(page);
    watchPage(page);
    await page.goto(appUrl);
    const rail = page.getByRole("navigation", { name: "Main navigation" });
    await rail.waitFor();
    await rail.getByRole("button", { name: "Skills", exact: true }).click();
    const sidebar = page.getByRole("complementary", { name: "Skill list" });
    const editor = page.getByRole("region", { name: "Skill editor" });
    const body = editor.getByRole("textbox", { name: "Instructions" });

    await test("New skill creates a skill the page opens", async () => {
      await sidebar.getByText("No skills found.").waitFor();
      await sidebar.getByRole("button", { name: "New skill", exact: true }).click();
      await editor.getByText("Skill created.").waitFor();
      await editor.getByRole("heading", { name: "new-skill" }).waitFor();
      assert((await body.inputValue()).startsWith("# Instructions"), "the new skill's body is not shown");
    });

    await test("a save after a change on disk shows the hash text and keeps the edits", async () => {
      await body.fill("# Instructions\nMy edit.");
      appendFileSync(join(skills, "new-skill", "SKILL.md"), "Changed elsewhere.\n");
      await editor.getByRole("button", { name: "Save", exact: true }).click();
      const alert = editor.getByRole("alert");
      await alert.waitFor();
      const text = await alert.innerText();
      assert(text.startsWith("File changed before write. expectedSha256="), `the page shows: ${text}`);
      assert((await body.inputValue()) === "# Instructions\nMy edit.", "the edits were lost");
    });

    await test("a managed skill reads Enterprise managed and offers Fork, not Save", async () => {
      const folder = join(skills, "org-skill");
      mkdirSync(folder, { recursive: true });
      writeFileSync(join(folder, "SKILL.md"), MANAGED_SKILL_MD);
      const sha = createHash("sha256").update(MANAGED_SKILL_MD).digest("hex");
      const manifest = JSON.stringify({
        id: "art-1",
        installed_files: [{ path: "SKILL.md", sha256: sha, size_bytes: Buffer.byteLength(MANAGED_SKILL_MD) }],
      });
      const now = new Date().toISOString();
      execFileSync("sqlite3", [
        join(data, "morvane-v05.sqlite"),
        `INSERT INTO enterprise_connections (id, enterprise_id, enterprise_name, enterprise_user_id, email, role, status, last_sync_at, updated_at)
           VALUES ('active', 'ent', 'Org', 'u', 'u@org.test', 'member', 'active', '${now}', '${now}');
         INSERT INTO enterprise_artifacts (artifact_id, enterprise_id, kind, revision, name, local_kind, local_id, folder_path, manifest_json, status, updated_at)
           VALUES ('art-1', 'ent', 'skill', 'r1', 'org-skill', 'skill', 'org-skill', '${folder}', '${manifest}', 'installed', '${now}');`,
      ]);
      await sidebar.getByRole("button", { name: "Refresh", exact: true }).click();
      await sidebar.getByRole("button", { name: /org-skill/ }).click();
      await editor.getByRole("heading", { name: "org-skill" }).waitFor();
      await editor.getByText("Enterprise managed", { exact: true }).waitFor();
      await editor.getByRole("button", { name: "Fork", exact: true }).waitFor();
      assert((await editor.getByRole("button", { name: "Save", exact: true }).count()) === 0, "a managed skill offers Save");
      await editor.getByRole("button", { name: "Fork", exact: true }).click();
      await editor.getByText("Managed skill forked locally.").waitFor();
      await editor.getByRole("heading", { name: "org-skill local" }).waitFor();
      await waitFor("the fork to be listed", async () => (await sidebar.getByRole("button", { name: /org-skill local/ }).count()) === 1);
    });
  } finally {
    await close();
    await backend.stop();
  }
}
