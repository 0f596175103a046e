// The release service on 127.0.0.1 over TLS for the browser tests: a CA and
// a server certificate made with openssl, a release key and signature made
// with minisign, the manifest and the installer it names. Requests are
// recorded by path.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { makeServerCertificate, run } from "./testCertificates.mjs";

export const MANIFEST_PATH = "/releases/desktop/stable/linux-x86_64/manifest.json";
export const INSTALLER_PATH = "/downloads/morvane-setup.exe";

export class FakeReleaseServer {
  /** `version`: the version the manifest offers; `installer`: the bytes it names, if not filler. */
  constructor(version, installer = null) {
    this.version = version;
    this.paths = [];
    this.folder = mkdtempSync(join(tmpdir(), "morvane-e2e-release-"));
    this.installer = installer ?? Buffer.alloc(256 * 1024, "morvane installer ");
    this.server = null;
  }

  async start() {
    const dir = this.folder;
    const tls = makeServerCertificate(dir);
    writeFileSync(join(dir, "setup.exe"), this.installer);
    run("minisign", ["-G", "-W", "-f", "-p", "release.pub", "-s", "release.key"], dir);
    run("minisign", ["-S", "-s", "release.key", "-m", "setup.exe", "-t", "timestamp:1765900000\tfile:setup.exe"], dir);
    this.publicKey = readFileSync(join(dir, "release.pub")).toString("base64");
    this.signature = readFileSync(join(dir, "setup.exe.minisig")).toString("base64");
    this.caFile = tls.caFile;

    this.server = createServer(
      { key: readFileSync(tls.keyFile), cert: readFileSync(tls.certFile) },
      (request, response) => this.answer(request, response),
    );
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.origin = `https://127.0.0.1:${this.server.address().port}`;
  }

  /** The program's environment for this release service. */
  env() {
    return {
      MORVANE_TEST_SERVICE_ORIGINS: `release=${this.origin}`,
      MORVANE_TEST_CA_FILE: this.caFile,
      MORVANE_TEST_UPDATER_PUBKEY: this.publicKey,
    };
  }

  answer(request, response) {
    const path = new URL(request.url, this.origin).pathname;
    this.paths.push(path);
    if (path === MANIFEST_PATH) {
      const manifest = {
        version: this.version,
        notes: "Faster start-up.",
        pub_date: "2026-12-01T00:00:00Z",
        channel: "stable",
        product: "morvane-desktop",
        platforms: { "linux-x86_64": { signature: this.signature, url: `${this.origin}${INSTALLER_PATH}` } },
      };
      response.writeHead(200, { "Content-Type": "application/json" });
      response.end(JSON.stringify(manifest));
      return;
    }
    if (path === INSTALLER_PATH) {
      response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": this.installer.length });
      // In parts, so that the page sees the download move.
      const part = 64 * 1024;
      for (let at = 0; at < this.installer.length; at += part) response.write(this.installer.subarray(at, at + part));
      response.end();
      return;
    }
    response.writeHead(404, { "Content-Type": "text/plain" });
    response.end("not found");
  }

  async stop() {
    if (this.server) await new Promise((resolve) => this.server.close(resolve));
    this.server = null;
    rmSync(this.folder, { recursive: true, force: true });
  }
}
