// The organization's enterprise service on 127.0.0.1 over TLS for the
// browser tests: account session, connect, portal link, disconnect, the
// signed artifact manifest (Ed25519, as the service signs it) and the
// archives it names, over the shared test certificate.
import { execFileSync } from "node:child_process";
import { createHash, generateKeyPairSync, sign } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { makeServerCertificate } from "./testCertificates.mjs";

export const PORTAL_URL = "https://portal.example.com/org/e2e";
const API = "/api/v2/desktop/";

const base64url = (bytes) => Buffer.from(bytes).toString("base64url");
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

export class FakeEnterpriseServer {
  constructor() {
    this.folder = mkdtempSync(join(tmpdir(), "morvane-e2e-enterprise-"));
    this.paths = [];
    this.files = new Map();
    this.failManifests = 0;
    this.version = 0;
    this.artifacts = [];
    const { publicKey, privateKey } = generateKeyPairSync("ed25519");
    this.privateKey = privateKey;
    this.publicKeyRaw = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
  }

  async start(extraCaFile) {
    const dir = this.folder;
    const certificate = makeServerCertificate(dir);
    // The program takes one CA file: this one and the run's own.
    this.caFile = join(dir, "bundle.pem");
    writeFileSync(this.caFile, Buffer.concat([readFileSync(certificate.caFile), ...(extraCaFile ? [readFileSync(extraCaFile)] : [])]));
    this.server = createServer(
      { key: readFileSync(certificate.keyFile), cert: readFileSync(certificate.certFile) },
      (request, response) => {
        let body = "";
        request.on("data", (chunk) => (body += chunk));
        request.on("end", () => this.answer(request, body, response));
      },
    );
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.origin = `https://127.0.0.1:${this.server.address().port}`;
  }

  env() {
    return {
      MORVANE_TEST_SERVICE_ORIGINS: `enterprise=${this.origin}`,
      MORVANE_TEST_CA_FILE: this.caFile,
      MORVANE_TEST_ENTERPRISE_MANIFEST_KEYS: this.publicKeyRaw.toString("base64"),
    };
  }

  /** A ZIP of `files` ({path: content}) served at `path`; the manifest fields that name it. */
  archive(path, files) {
    const root = join(this.folder, `zip${this.files.size}`);
    for (const [name, content] of Object.entries(files)) {
      mkdirSync(dirname(join(root, "in", name)), { recursive: true });
      writeFileSync(join(root, "in", name), content);
    }
    execFileSync("python3", ["-c",
      "import os,sys,zipfile\nwith zipfile.ZipFile(sys.argv[2],'w') as z:\n  for d,_,ns in sorted(os.walk(sys.argv[1])):\n    for n in sorted(ns):\n      p=os.path.join(d,n); z.write(p, os.path.relpath(p, sys.argv[1]))",
      join(root, "in"), join(root, "out.zip")]);
    const bytes = readFileSync(join(root, "out.zip"));
    this.files.set(path, bytes);
    return { download_url: this.origin + path, archive_sha256: sha256(bytes), archive_size_bytes: bytes.length };
  }

  static sha256(bytes) {
    return sha256(bytes);
  }

  /** The artifacts the next manifests list, each publish a newer version. */
  publish(artifacts) {
    this.artifacts = artifacts;
    this.version += 1;
  }

  envelope() {
    const now = Date.now();
    const payload = JSON.stringify({
      manifest_id: "m-e2e",
      manifest_version: this.version,
      enterprise_id: "org-e2e",
      member_id: "u-e2e",
      issued_at: new Date(now - 60_000).toISOString().replace(/\.\d+Z$/, "Z"),
      expires_at: new Date(now + 86_400_000).toISOString().replace(/\.\d+Z$/, "Z"),
      artifacts: this.artifacts,
    });
    const keyId = "ed25519-" + sha256(this.publicKeyRaw).slice(0, 16);
    return {
      contract_version: "signed-manifest-v2",
      algorithm: "Ed25519",
      key_id: keyId,
      payload: base64url(payload),
      signature: base64url(sign(null, Buffer.from(payload), this.privateKey)),
    };
  }

  answer(request, body, response) {
    const path = new URL(request.url, this.origin).pathname;
    this.paths.push(path);
    const json = (status, value) => {
      response.writeHead(status, { "Content-Type": "application/json" });
      response.end(JSON.stringify(value));
    };
    if (this.files.has(path)) {
      const bytes = this.files.get(path);
      response.writeHead(200, { "Content-Type": "application/zip", "Content-Length": bytes.length });
      response.end(bytes);
      return;
    }
    const endpoint = path.startsWith(API) ? path.slice(API.length) : null;
    let input = {};
    try {
      input = JSON.parse(body || "{}");
    } catch {
      input = {};
    }
    switch (endpoint) {
      case "identity/session":
        if (input.status_token !== "acct-e2e-token") return json(401, { message: "Invalid status token" });
        return json(200, { email: "person@example.com", desktop_diagnostics_token: "diag-e2e" });
      case "enterprise/connect":
        return json(200, {
          enterprise_id: input.enterprise_id,
          enterprise_name: "Example Org",
          enterprise_domain: "example.com",
          enterprise_user_id: "u-e2e",
          email: "person@example.com",
          role: "owner",
          artifact_access_token: "access-e2e",
          artifact_refresh_token: "refresh-e2e",
          desktop_diagnostics_token: "conn-diag-e2e",
          access_token_expires_at: "2030-01-01T00:00:00Z",
        });
      case "enterprise/token":
        return json(200, { artifact_access_token: "access-e2e", access_token_expires_at: "2030-01-01T00:00:00Z" });
      case "enterprise/portal-link":
        return json(200, { url: PORTAL_URL, expires_at: null });
      case "enterprise/disconnect":
        return json(200, { ok: true });
      case "enterprise/process-runs":
        return json(200, { accepted: true });
      case "artifacts/manifest":
        if (this.failManifests > 0) {
          this.failManifests -= 1;
          return json(503, { message: "Manifest service is unavailable" });
        }
        return json(200, this.envelope());
      default:
        return json(404, { message: "Unknown endpoint" });
    }
  }

  async stop() {
    if (this.server) await new Promise((resolve) => this.server.close(resolve));
    this.server = null;
    rmSync(this.folder, { recursive: true, force: true });
  }
}
