// The organization's enterprise service on 127.0.0.1 over TLS for the
// browser tests: the account session, the connect and token exchanges, and
// the two publish endpoints, answering by path and bearer token as the real
// service would. Requests are recorded with their bodies.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { makeServerCertificate } from "./testCertificates.mjs";

const PREFIX = "/api/v2/desktop/";

export class FakeEnterpriseServer {
  /** `accountToken`: what the account session takes; `role`: the connected member's role. */
  constructor(accountToken, role = "owner") {
    this.accountToken = accountToken;
    this.role = role;
    this.requests = [];
    this.folder = mkdtempSync(join(tmpdir(), "morvane-e2e-enterprise-"));
    this.counter = 0;
    this.tokens = { diagnostics: null, access: null, refresh: null };
    this.server = null;
  }

  async start() {
    const tls = makeServerCertificate(this.folder);
    this.caFile = tls.caFile;
    this.server = createServer({ key: readFileSync(tls.keyFile), cert: readFileSync(tls.certFile) }, (request, response) => {
      const chunks = [];
      request.on("data", (chunk) => chunks.push(chunk));
      request.on("end", () => this.answer(request, Buffer.concat(chunks), response));
    });
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.origin = `https://127.0.0.1:${this.server.address().port}`;
  }

  /** The program's environment; `otherCaFile`, a CA the program must keep trusting beside this one. */
  env(otherCaFile) {
    let caFile = this.caFile;
    if (otherCaFile) {
      caFile = join(this.folder, "bundle.pem");
      writeFileSync(caFile, Buffer.concat([readFileSync(otherCaFile), readFileSync(this.caFile)]));
    }
    return { MORVANE_TEST_SERVICE_ORIGINS: `enterprise=${this.origin}`, MORVANE_TEST_CA_FILE: caFile };
  }

  /** The recorded requests to one endpoint ("skills/publish", ...). */
  requestsTo(endpoint) {
    return this.requests.filter((r) => r.endpoint === endpoint);
  }

  issue(kind) {
    this.counter += 1;
    return `${kind}-${this.counter}-e2e`;
  }

  answer(request, body, response) {
    const path = new URL(request.url, this.origin).pathname;
    const endpoint = path.startsWith(PREFIX) ? path.slice(PREFIX.length) : path;
    const authorization = request.headers.authorization ?? null;
    this.requests.push({ endpoint, authorization, contentType: request.headers["content-type"] ?? "", body });
    const json = (status, value) => {
      response.writeHead(status, { "Content-Type": "application/json" });
      response.end(JSON.stringify(value));
    };
    const refused = () => json(401, { message: "Invalid artifact bearer token" });
    const bearer = (token) => token !== null && authorization === `Bearer ${token}`;
    let parsed = null;
    try {
      parsed = JSON.parse(body.toString("utf8"));
    } catch {
      parsed = null;
    }
    switch (endpoint) {
      case "identity/session":
        if (authorization || parsed?.status_token !== this.accountToken) return json(401, { message: "Invalid status token" });
        this.tokens.diagnostics = this.issue("diag");
        return json(200, { email: "owner@example.com", desktop_diagnostics_token: this.tokens.diagnostics });
      case "enterprise/connect":
        if (!bearer(this.tokens.diagnostics)) return refused();
        this.tokens.access = this.issue("access");
        this.tokens.refresh = this.issue("refresh");
        return json(200, {
          enterprise_id: parsed?.enterprise_id ?? "",
          enterprise_name: "Example Org",
          enterprise_domain: "example.com",
          enterprise_user_id: "u-1",
          email: "owner@example.com",
          role: this.role,
          artifact_access_token: this.tokens.access,
          artifact_refresh_token: this.tokens.refresh,
          desktop_diagnostics_token: this.issue("conn-diag"),
          access_token_expires_at: "2099-01-01T00:00:00Z",
        });
      case "enterprise/token":
        if (authorization || parsed?.artifact_refresh_token !== this.tokens.refresh) return refused();
        this.tokens.access = this.issue("access");
        return json(200, { artifact_access_token: this.tokens.access });
      case "processes/publish":
        if (!bearer(this.tokens.access)) return refused();
        return json(200, { id: parsed?.resource_id ?? this.issue("proc-res") });
      case "skills/publish": {
        if (!bearer(this.tokens.access)) return refused();
        const text = body.toString("latin1");
        const field = (name) => new RegExp(`name="${name}"\\r\\n\\r\\n([^\\r]*)\\r\\n`).exec(text)?.[1] ?? null;
        return json(200, { id: field("resource_id") ?? this.issue("skill-res"), revision_id: this.issue("rev"), archive_sha256: field("revision_label") ?? "" });
      }
      case "enterprise/process-runs":
        if (!bearer(this.tokens.access)) return refused();
        return json(200, { accepted: true });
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
