// A fake of Google's OAuth token, revocation and OpenID userinfo endpoints on
// 127.0.0.1 for the browser tests: the token endpoint takes each issued code
// once (again: 400 invalid_grant), the revocation endpoint records the token
// it was given, and userinfo answers only the issued access token.
import { writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";

export const GOOGLE_ACCESS_TOKEN = "at-e2e-5f2e";
export const GOOGLE_REFRESH_TOKEN = "rt-e2e-0c7d";
export const GOOGLE_ACCOUNT = { sub: "1184", email: "ada@example.test", name: "Ada L" };
const CLIENT = { clientId: "client-e2e.apps.example", clientSecret: "cs-e2e-91ab" };

export class FakeGoogle {
  constructor() {
    this.codes = new Set();
    this.revoked = [];
    this.server = null;
  }

  async start() {
    this.server = createServer((request, response) => {
      let body = "";
      request.on("data", (chunk) => (body += chunk));
      request.on("end", () => this.answer(request, body, response));
    });
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    return `http://127.0.0.1:${this.server.address().port}`;
  }

  issueCode(code) {
    this.codes.add(code);
  }

  answer(request, body, response) {
    const reply = (status, value) => {
      response.writeHead(status, { "content-type": "application/json" });
      response.end(JSON.stringify(value));
    };
    const path = new URL(request.url, "http://127.0.0.1").pathname;
    if (request.method === "POST" && path === "/token") {
      const form = new URLSearchParams(body);
      if (form.get("grant_type") === "authorization_code" && this.codes.delete(form.get("code"))) {
        return reply(200, {
          access_token: GOOGLE_ACCESS_TOKEN,
          expires_in: 3600,
          refresh_token: GOOGLE_REFRESH_TOKEN,
          scope: "openid email profile https://www.googleapis.com/auth/gmail.readonly",
          token_type: "Bearer",
        });
      }
      return reply(400, { error: "invalid_grant" });
    }
    if (request.method === "POST" && path === "/revoke") {
      this.revoked.push(new URLSearchParams(body).get("token"));
      return reply(200, {});
    }
    if (request.method === "GET" && path === "/v1/userinfo") {
      if (request.headers.authorization !== `Bearer ${GOOGLE_ACCESS_TOKEN}`) return reply(401, { error: "invalid_token" });
      return reply(200, GOOGLE_ACCOUNT);
    }
    return reply(404, { error: "not_found" });
  }

  /** The program's variables that send Google's endpoints here; writes the client file into `folder`. */
  programEnv(base, folder) {
    const clientFile = join(folder, "google-oauth.json");
    writeFileSync(clientFile, JSON.stringify(CLIENT));
    return {
      MORVANE_TEST_SERVICE_ORIGINS: ["google_auth", "google_token", "google_revoke", "google_userinfo"].map((name) => `${name}=${base}`).join(","),
      MORVANE_TEST_GOOGLE_OAUTH_FILE: clientFile,
    };
  }

  async stop() {
    if (this.server) await new Promise((resolve) => this.server.close(resolve));
    this.server = null;
  }
}
