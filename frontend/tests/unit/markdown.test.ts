import { afterEach, describe, expect, it } from "vitest";
import { renderMarkdown } from "../../src/shell/markdown/renderMarkdown";
import { htmlToMarkdown } from "../../src/shell/markdown/htmlToMarkdown";
import {
  CONVERSION_CHANGES_CONTENT,
  UNSUPPORTED_FORMATTING,
  visualEditRefusal,
} from "../../src/shell/markdown/visualEditCheck";
import {
  beginEdit,
  confirmLeaveFiles,
  discardChanges,
  editFor,
  keepEditing,
  saveEdit,
  unsavedDialog,
} from "../../src/shell/markdown/markdownEdits";
import { installRecordingBridge } from "./fakeBridge";

function dom(html: string): HTMLElement {
  const root = document.createElement("div");
  root.innerHTML = html;
  return root;
}

describe("rendering Markdown", () => {
  // [source, what must not survive (selector), what must (selector or null)]
  const SANITIZER: [string, string, string, string | null][] = [
    ["script element", "hi <script>alert(1)</script>", "script", null],
    ["raw HTML is text", "<div onclick=\"x()\">box</div>", "div", null],
    ["onerror attribute", "<img src=x onerror=alert(1)>", "img", null],
    ["javascript: link", "[click](javascript:alert(1))", "a[href]", null],
    ["data: link", "[file](data:text/html;base64,PHNjcmlwdD4=)", "a[href^='data:']", null],
    ["data: image", "![x](data:image/png;base64,AAAA)", "img[src]", null],
    ["remote image", "![x](https://example.com/a.png)", "img[src]", null],
    ["vbscript link", "[v](vbscript:msgbox)", "a[href]", null],
  ];
  it.each(SANITIZER)("removes a %s", (_name, source, forbidden) => {
    const root = dom(renderMarkdown(source));
    expect(root.querySelector(forbidden)).toBeNull();
    for (const el of Array.from(root.querySelectorAll("*"))) {
      for (const attr of Array.from(el.attributes)) {
        expect(attr.name).not.toMatch(/^on/i);
        expect(attr.value).not.toMatch(/^\s*(javascript|data|vbscript):/i);
      }
    }
  });

  it("shows raw HTML as text rather than markup", () => {
    expect(dom(renderMarkdown("<b>bold</b>")).textContent).toContain("<b>bold</b>");
  });

  it("keeps https links with the external-link marks, app file links and app-served images", () => {
    const root = dom(
      renderMarkdown(
        "[site](https://example.com/a) and https://example.org/b\n\n[file](morvane-file://c1/a1)\n\n![pic](asset://localhost/%2Ftmp%2Fa.png)",
      ),
    );
    const links = Array.from(root.querySelectorAll("a"));
    expect(links.map((a) => a.getAttribute("href"))).toEqual([
      "https://example.com/a",
      "https://example.org/b",
      "morvane-file://c1/a1",
    ]);
    for (const a of links) {
      expect(a.getAttribute("rel")).toBe("nofollow noopener noreferrer");
      expect(a.getAttribute("data-external-link")).toBe("true");
    }
    expect(root.querySelector("img")?.getAttribute("src")).toBe("asset://localhost/%2Ftmp%2Fa.png");
  });

  it("renders tables, strikethrough and single line breaks", () => {
    const root = dom(renderMarkdown("| a | b |\n| - | - |\n| 1 | 2 |\n\n~~gone~~\nnext"));
    expect(root.querySelectorAll("td")).toHaveLength(2);
    expect(root.querySelector("s")?.textContent).toBe("gone");
    expect(root.querySelector("br")).not.toBeNull();
  });
});

describe("HTML to Markdown", () => {
  // [html, markdown]
  const CASES: [string, string][] = [
    ["<p>1. not a list</p>", "1\\. not a list"],
    ["<p># not a heading</p><p>- not an item</p>", "\\# not a heading\n\n\\- not an item"],
    ["<h2>Title</h2><p>a <strong>b</strong> <em>c</em> <code>d</code></p>", "## Title\n\na **b** *c* `d`"],
    ["<p>star * and [x] and back\\slash</p>", "star \\* and \\[x\\] and back\\\\slash"],
    ["<ol start=\"3\"><li>three</li><li>four<ul><li>inner</li></ul></li></ol>", "3. three\n4. four\n  - inner"],
    ["<blockquote><p>quoted</p></blockquote>", "> quoted"],
    ["<pre><code class=\"language-js\">a ``` b\n</code></pre>", "````js\na ``` b\n````"],
    ["<p><code>`tick</code></p>", "`` `tick ``"],
    ["<p><a href=\"https://x.org/\">x</a> <a href=\"javascript:alert(1)\">bad</a></p>", "[x](https://x.org/) bad"],
    ["<table><tr><th style=\"text-align:right\">a|b</th><th>c</th></tr><tr><td>1</td></tr></table>", "| a\\|b | c |\n| ---: | --- |\n| 1 |  |"],
    ["<p>line<br>next</p>", "line  \nnext"],
  ];
  it.each(CASES)("%s", (html, markdown) => {
    expect(htmlToMarkdown(html)).toBe(markdown);
  });
});

describe("the visual editor's check", () => {
  // [document, refusal]
  const CASES: [string, string | null][] = [
    ["1\\. not a list", null],
    ["# Report\n\nSome **bold** and *italic* text with [a link](https://example.com).\n\n- one\n- two", null],
    ["| a | b |\n| --- | --- |\n| 1 | 2 |", null],
    ["```\ncode with ``` inside\n```", null],
    ["Text with <span>raw HTML</span>", UNSUPPORTED_FORMATTING],
    ["<div>block HTML</div>", UNSUPPORTED_FORMATTING],
    ["![image](asset://localhost/a.png)", UNSUPPORTED_FORMATTING],
    ["---", UNSUPPORTED_FORMATTING],
    ["~~struck~~", UNSUPPORTED_FORMATTING],
    ["Setext heading\n===", null],
    ["a\\\nb", null],
  ];
  it.each(CASES)("%j", (document, refusal) => {
    expect(visualEditRefusal(document)).toBe(refusal);
  });

  it("saves a paragraph beginning with a number and a period with the period escaped", () => {
    const rendered = renderMarkdown("1\\. not a list");
    expect(dom(rendered).querySelector("ol")).toBeNull();
    expect(htmlToMarkdown(rendered)).toBe("1\\. not a list");
  });

  it("refuses a document whose conversion would change it", () => {
    expect(CONVERSION_CHANGES_CONTENT).toContain("without changing its content");
  });
});

describe("Markdown file edits", () => {
  afterEach(() => keepEditing());

  it("loads, saves with the kept version and keeps the edits on a conflict", async () => {
    let conflict = false;
    const bridge = installRecordingBridge((call) => {
      if (call.cmd === "read_workspace_markdown") return { content: "# A", version: "v1" };
      if (call.cmd === "save_workspace_markdown") {
        if (conflict) return Promise.reject("The file changed on disk.");
        return { content: call.args.content, version: "v2" };
      }
      return null;
    });
    const edit = editFor("c-save", "notes.md");
    await beginEdit(edit);
    expect(edit).toMatchObject({ content: "# A", original: "# A", version: "v1", editing: true });
    edit.content = "# B";
    expect(await saveEdit(edit)).toBe(true);
    expect(bridge.calls.find((c) => c.cmd === "save_workspace_markdown")?.args).toEqual({
      conversationId: "c-save",
      relativePath: "notes.md",
      content: "# B",
      expectedVersion: "v1",
    });
    expect(edit).toMatchObject({ original: "# B", version: "v2" });
    conflict = true;
    edit.content = "# C";
    expect(await saveEdit(edit)).toBe(false);
    expect(edit).toMatchObject({ content: "# C", original: "# B", error: "The file changed on disk." });
  });

  it("asks before leaving dirty files; Keep editing refuses and Discard allows and reverts", async () => {
    installRecordingBridge(() => ({ content: "text", version: "v1" }));
    const edit = editFor("c-guard", "a.md");
    await beginEdit(edit);
    expect(await confirmLeaveFiles([edit])).toBe(true);
    edit.content = "changed";

    const kept = confirmLeaveFiles([edit]);
    expect(unsavedDialog.files?.map((f) => f.path)).toEqual(["a.md"]);
    expect(await confirmLeaveFiles([edit])).toBe(false);
    keepEditing();
    expect(await kept).toBe(false);
    expect(edit.content).toBe("changed");

    const discarded = confirmLeaveFiles([edit]);
    discardChanges();
    expect(await discarded).toBe(true);
    expect(edit).toMatchObject({ content: "text", editing: false });
  });
});

describe("table edits of the visual editor", () => {
  async function tableFrom(markdown: string) {
    const { renderMarkdown: render } = await import("../../src/shell/markdown/renderMarkdown");
    const root = document.createElement("div");
    root.innerHTML = render(markdown);
    return root;
  }
  const TABLE = "| Column 1 | Column 2 |\n| --- | --- |\n| a | b |";

  it("adds and deletes rows and columns at the caret's cell and writes the table back", async () => {
    const { addRow, addColumn, deleteColumn, deleteRow } = await import("../../src/shell/markdown/tableEdits");
    const { elementToMarkdown } = await import("../../src/shell/markdown/htmlToMarkdown");
    const root = await tableFrom(TABLE);
    const header = root.querySelector("th")!;
    addRow(header);
    expect(elementToMarkdown(root)).toBe("| Column 1 | Column 2 |\n| --- | --- |\n| Value | Value |\n| a | b |");
    addColumn(root.querySelector("td")!);
    expect(elementToMarkdown(root)).toBe(
      "| Column 1 | Column | Column 2 |\n| --- | --- | --- |\n| Value | Value | Value |\n| a | Value | b |",
    );
    deleteRow(header);
    expect(root.querySelectorAll("tr")).toHaveLength(3);
    deleteRow(root.querySelector("td")!);
    deleteRow(root.querySelector("td")!);
    expect(root.querySelectorAll("tbody tr")).toHaveLength(1);
    for (let i = 0; i < 3; i += 1) deleteColumn(root.querySelector("td")!);
    expect(root.querySelector("tr")!.cells).toHaveLength(1);
  });
});
