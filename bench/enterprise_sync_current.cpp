// A daily sync that finds nothing to do must stay cheap however much the
// organization has installed: sync_enterprise_artifacts of a signed manifest
// of 200 artifacts, all kept and already current, against the enterprise
// fake, beside fetching the same manifest with `curl`, checking its payload
// with `openssl pkeyutl -verify -rawin` and reading the artifact rows with
// `sqlite3`, in the same run. The goal: at most twice the tools' time.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "enterprise/manifest_signature.hpp"
#include "utils/base64.hpp"
#include "utils/time.hpp"

#include "bench_against.hpp"
#include "bench_check.hpp"
#include "bench_folder.hpp"
#include "enterprise_fake/enterprise_fake.hpp"
#include "headless_program.hpp"

namespace {

using namespace morvane;
using nlohmann::json;
namespace fs = std::filesystem;

// Makes one signed manifest and a database that already agrees with it, then times the program's
// sync against a shell pipeline over the same inputs. One fresh key pair ties the parts together:
// the program gets the public half through its environment, the manifest is signed with the secret
// half, and openssl reads the public half as PEM. Order matters: the program connects before the
// rows are seeded, and two untimed syncs run before the rounds, so that the rounds meet the
// already-current case.
constexpr int kArtifacts = 200;
constexpr double kGoal = 2.0;

// Single quotes keep spaces and other shell characters in the path literal; the path must not hold
// a single quote itself.
std::string in_quotes(const fs::path& path) { return "'" + path.string() + "'"; }

// The status is zero only when the shell ran and the command succeeded, so a chain joined with &&
// fails here at its first failing step.
void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) bench::fail("failed: " + command);
}

// The stream is a temporary, closed and flushed when the statement ends, so a shell command
// started next reads the whole file.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The size is passed because keys and signatures may hold zero bytes, at which a plain C string
// would end.
std::string as_text(const unsigned char* bytes, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(bytes), size);
}

// The signing key as openssl reads it: the 32 key bytes behind Ed25519's
// SubjectPublicKeyInfo prefix.
std::string public_key_pem(std::string_view key) {
  // The explicit 12 keeps the prefix's last byte, a zero that would otherwise end the string. With
  // the 32 key bytes that makes 44, or 60 base64 characters, which fit on one PEM line.
  const std::string der = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + std::string(key);
  return "-----BEGIN PUBLIC KEY-----\n" + base64_encode(der) + "\n-----END PUBLIC KEY-----\n";
}

// A negative count gives a time in the past: -60 is a minute ago.
std::string in_seconds(std::int64_t seconds) { return *format_utc_timestamp(unix_seconds_now() + seconds, 0); }

void BM_CurrentSyncAgainstCurlOpensslSqlite(benchmark::State& state) {
  // sodium_init returns 1 when the library was already started, so only a negative result is a
  // failure.
  if (sodium_init() < 0) bench::fail("libsodium did not start");
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  crypto_sign_keypair(public_key.data(), secret_key.data());
  const std::string key = as_text(public_key.data(), public_key.size());
  const std::string key_text = base64_encode(key);

  const fs::path folder = bench::bench_folder("enterprise-sync");
  testing::FakeEnterpriseServer fake;
  fake.set_account("person@example.com", "acct-bench-token");
  std::string origin = fake.origins();
  // Keeps what follows the first '=', the bare origin curl needs for its URL. Without any '=',
  // npos + 1 wraps to 0 and nothing is erased.
  origin.erase(0, origin.find('=') + 1);
  // The environment carries the fake's origins, its CA file and the public key, so the fake and
  // the key pair must exist before the program starts.
  bench::HeadlessProgram program(folder / "home", {{"MORVANE_TEST_SERVICE_ORIGINS", fake.origins()},
                                                   {"MORVANE_TEST_CA_FILE", fake.ca_file().string()},
                                                   {"MORVANE_TEST_ENTERPRISE_MANIFEST_KEYS", key_text}});
  program.value("save_enterprise_account", {{"input", {{"email", "person@example.com"}, {"token", "acct-bench-token"}}}});
  program.value("connect_enterprise", {{"input", {{"enterpriseId", "e1"}}}});

  // 200 remote MCP servers the organization gave earlier, installed here.
  json artifacts = json::array();
  // One transaction around the 200 inserts; without it sqlite3 would commit each row by itself.
  std::string sql = "BEGIN;\n";
  for (int i = 0; i < kArtifacts; ++i) {
    // The same item goes into the manifest and, dumped, into its row, so the two agree on id, name
    // and revision. Ids run from mcp-000 to mcp-199.
    const json item = {{"id", fmt::format("mcp-{:03}", i)},
                       {"kind", "mcp_http"},
                       {"name", fmt::format("Server {}", i)},
                       {"revision", "3"},
                       {"description", "A remote tool server of the organization"},
                       {"url", fmt::format("https://mcp{}.example.com/mcp", i)}};
    artifacts.push_back(item);
    // The values are pasted in unescaped, which works because no generated text holds a single
    // quote. A name or description with an apostrophe would break the statement.
    sql += fmt::format(
        "INSERT INTO enterprise_artifacts (artifact_id, enterprise_id, kind, revision, name, local_kind, local_id, "
        "manifest_json, status, updated_at) VALUES ('{}', 'e1', 'mcp_http', '3', '{}', 'mcp', 'enterprise-mcp-{}', "
        "'{}', 'installed', 't');\n",
        item["id"].get<std::string>(), item["name"].get<std::string>(), item["id"].get<std::string>(), item.dump());
  }
  sql += "COMMIT;\n";
  const fs::path database = folder / "home" / "com.morvane.desktop" / "morvane-v05.sqlite";
  write_file(folder / "seed.sql", sql);
  // The script only inserts, so the table must already be there when it runs, after the program
  // has started and connected.
  shell("sqlite3 " + in_quotes(database) + " < " + in_quotes(folder / "seed.sql"));

  // Kept as text because the signature covers these exact bytes: the same string is signed,
  // encoded into the envelope and written out for openssl. The validity window opens a minute ago
  // and closes in 86400 seconds, one day.
  const std::string payload = json{{"manifest_id", "m1"},
                                   {"manifest_version", 1},
                                   {"enterprise_id", "e1"},
                                   {"member_id", "u-1"},
                                   {"issued_at", in_seconds(-60)},
                                   {"expires_at", in_seconds(86400)},
                                   {"artifacts", artifacts}}
                                  .dump();
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  // The length output may be null, since a detached Ed25519 signature always has crypto_sign_BYTES
  // bytes.
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                       secret_key.data());
  const std::string signature_bytes = as_text(signature.data(), signature.size());
  // The key id is derived from the same key text the program was given.
  fake.set_manifest(json{{"contract_version", enterprise::kSignedManifestContract},
                         {"algorithm", enterprise::kManifestAlgorithm},
                         {"key_id", *enterprise::signing_key_id(key_text)},
                         {"payload", base64url_encode_unpadded(payload)},
                         {"signature", base64url_encode_unpadded(signature_bytes)}}
                        .dump());

  // The first sync applies the generation; every later one finds it current.
  const json applied = program.value("sync_enterprise_artifacts");
  if (applied["artifactCount"] != kArtifacts) bench::fail("first sync: " + applied.dump());
  const json again = program.value("sync_enterprise_artifacts");
  if (again["detail"].get<std::string>().find("is already current") == std::string::npos)
    bench::fail("second sync: " + again.dump());

  // Replays the body of the program's latest manifest request, so at least one sync must have run
  // before this line.
  write_file(folder / "request.json", fake.requests_to("artifacts/manifest").back().body);
  write_file(folder / "payload.json", payload);
  write_file(folder / "signature.bin", signature_bytes);
  write_file(folder / "key.pem", public_key_pem(key));
  // The payload was decoded beforehand, so openssl checks payload.json and not the manifest.json
  // that curl fetches. With -f curl turns an HTTP error into a failed command, which stops the
  // chain.
  const std::string theirs =
      "curl -sSf -o " + in_quotes(folder / "manifest.json") + " --cacert " + in_quotes(fake.ca_file()) +
      " -H 'Authorization: Bearer " + fake.access_token() + "' -H 'Content-Type: application/json' --data-binary @" +
      in_quotes(folder / "request.json") + " " + in_quotes(origin + testing::enterprise_path("artifacts/manifest")) +
      " && openssl pkeyutl -verify -pubin -inkey " + in_quotes(folder / "key.pem") + " -rawin -in " +
      in_quotes(folder / "payload.json") + " -sigfile " + in_quotes(folder / "signature.bin") + " > /dev/null" +
      " && sqlite3 " + in_quotes(database) +
      " \"SELECT artifact_id, kind, revision, manifest_json, status FROM enterprise_artifacts WHERE enterprise_id = "
      "'e1'\" > /dev/null";

  const auto totals = bench::time_against(
      state,
      [&] {
        const json synced = program.value("sync_enterprise_artifacts");
        // Checked in every round, so a sync that found work to do ends the benchmark and is not
        // averaged in.
        if (synced["detail"].get<std::string>().find("is already current") == std::string::npos)
          bench::fail("sync: " + synced.dump());
      },
      [&] { shell(theirs); });
  // Mean seconds of one run of the whole tool chain.
  state.counters["curl_openssl_sqlite_s"] = totals.theirs / totals.rounds;
  state.counters["ratio"] = totals.ratio();
  if (totals.ratio() > kGoal)
    bench::fail("an already-current sync takes " + std::to_string(totals.ratio()) + " times the tools (" +
                std::to_string(totals.ours / totals.rounds) + " s against " +
                std::to_string(totals.theirs / totals.rounds) + " s), goal 2");
}

BENCHMARK(BM_CurrentSyncAgainstCurlOpensslSqlite)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
