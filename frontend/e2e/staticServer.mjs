// Serves the built front end on 127.0.0.1, each page with the content
// security policy the program sends with it, so that a policy that breaks
// the page, an inline script or a remote font shows up as a violation.
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize, sep } from "node:path";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff": "font/woff",
  ".woff2": "font/woff2",
  ".json": "application/json",
};

/**
 * The policy header of each page as the window sends it ({"/index.html":
 * "..."}), printed by the build's `morvane_page_policy` from the same asset
 * table and code the window uses.
 */
export function programPagePolicies(tool) {
  if (!existsSync(tool)) {
    throw new Error(`${tool} is missing: build the C++ test build first (it prints the pages' policy)`);
  }
  return JSON.parse(execFileSync(tool, { encoding: "utf8" }));
}

export function startStaticServer(root, policies) {
  const server = createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    let path = decodeURIComponent(url.pathname);
    if (path === "/" || !extname(path)) path = "/index.html";
    const file = normalize(join(root, path));
    if (!file.startsWith(root + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      const headers = { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream", "Cache-Control": "no-store" };
      // As the window: pages carry the policy, other files none.
      const policy = policies[path];
      if (path.endsWith(".html") && !policy) throw new Error(`the program sends no policy with ${path}`);
      if (policy) headers["Content-Security-Policy"] = policy;
      res.writeHead(200, headers);
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}
