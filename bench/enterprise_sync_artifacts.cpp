// What a person waits for when a desktop first syncs the organization's
// artifacts: `sync_enterprise_artifacts` through `morvane --headless` into a
// fresh data folder, 200 artifacts (100 skills of 20 files, 100 MCP binaries
// of 1 MB) from the enterprise fake, against curl fetching the same archives
// from the same fake with unzip and sha256sum over the archive and its files.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "enterprise_fake/enterprise_fake.hpp"
#include "utils/base64.hpp"
#include "utils/sha256.hpp"
#include "utils/time.hpp"

#include "bench_check.hpp"
#include "bench_clock.hpp"
#include "bench_folder.hpp"
#include "headless_program.hpp"

namespace {

using namespace morvane;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kSkills = 100;
// SKILL.md counts as one of the 20, so the script below is told to write 19 notes.
constexpr int kSkillFiles = 20;
constexpr int kBinaries = 100;
constexpr std::size_t kBinaryBytes = 1 << 20;
constexpr double kGoal = 1.5;

fs::path folder() { return bench::bench_folder("enterprise-sync"); }

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) bench::fail("failed: " + command);
}

// The fake service with everything it hands out: the archives, their URLs and a manifest signed
// with a key pair made for this run. The constructor's order matters: make_archives fills
// `artifacts`, and envelope() signs what is in it at that moment.
struct Organization {
  testing::FakeEnterpriseServer fake;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  std::vector<std::string> urls;
  json artifacts = json::array();

  Organization() {
    // libsodium must be started before a key is made. It returns 1 when it was already started, so
    // only a negative result is a failure.
    if (sodium_init() < 0) bench::fail("libsodium did not start");
    crypto_sign_keypair(public_key.data(), secret_key.data());
    fake.set_account("person@example.com", "acct-bench-token");
    make_archives();
    // Only the public key goes into the environment; the secret one stays here for signing. The
    // variables are set in the constructor, before the benchmark creates its first
    // HeadlessProgram.
    const std::string key = base64_encode(std::string_view(reinterpret_cast<const char*>(public_key.data()), 32));
    ::setenv("MORVANE_TEST_SERVICE_ORIGINS", fake.origins().c_str(), 1);
    ::setenv("MORVANE_TEST_CA_FILE", fake.ca_file().c_str(), 1);
    ::setenv("MORVANE_TEST_ENTERPRISE_MANIFEST_KEYS", key.c_str(), 1);
    fake.set_manifest(envelope(key));
  }

  // One python3 run writes every archive: skills of small text files, and
  // binaries of incompressible bytes.
  void make_archives() {
    const fs::path out = folder() / "archives";
    fs::create_directories(out);
    // The text passes through three readers. fmt turns a doubled brace into a single one, which
    // Python's f-strings need; the four backslashes before an n are two in the C++ string, one
    // after the shell's double quotes, and so a newline escape in Python. A plain \n here is a
    // real line break of the script.
    shell(fmt::format(
        "python3 -c \"import os,zipfile\n"
        "out='{}'\n"
        "for i in range({}):\n"
        "  with zipfile.ZipFile(f'{{out}}/skill-{{i}}.zip','w',zipfile.ZIP_DEFLATED) as z:\n"
        "    z.writestr('SKILL.md', f'---\\\\nname: skill-{{i}}\\\\ndescription: Bench skill {{i}}\\\\n---\\\\nBody\\\\n')\n"
        "    for f in range({}):\n"
        "      z.writestr(f'notes/n{{f}}.md', ('line %d of note %d\\\\n' % (f, i)) * 40)\n"
        "for i in range({}):\n"
        "  with zipfile.ZipFile(f'{{out}}/binary-{{i}}.zip','w',zipfile.ZIP_DEFLATED) as z:\n"
        "    z.writestr('bin/server', os.urandom({}))\n\"",
        out.string(), kSkills, kSkillFiles - 1, kBinaries, kBinaryBytes));
    // One index runs over both kinds: 0 to 99 are skills, 100 to 199 binaries counted from 0
    // again, so 130 is binary-30. `urls` and `artifacts` grow together, so the reference fetches
    // the same archives the manifest lists.
    for (int i = 0; i < kSkills + kBinaries; ++i) {
      const bool skill = i < kSkills;
      const int n = skill ? i : i - kSkills;
      const std::string name = fmt::format("{}-{}", skill ? "skill" : "binary", n);
      const std::string bytes = read_bytes(out / (name + ".zip"));
      const std::string path = "/dl/" + name + ".zip";
      fake.serve(path, testing::ScriptedResponse::text(200, bytes, "application/zip").with_length());
      urls.push_back(fake.base_url() + path);
      // Hash and size are taken from the very bytes the fake serves, so they agree with the
      // download.
      json item = {{"id", name},
                   {"kind", skill ? "skill" : "mcp_binary"},
                   {"name", name},
                   {"revision", "1"},
                   {"download_url", urls.back()},
                   {"archive_sha256", sha256_hex(bytes)},
                   {"archive_size_bytes", bytes.size()}};
      // A binary's entry also carries the hash of the executable inside the archive, so it is
      // unpacked once to read it. The probe folder is removed first each time, because every
      // archive holds the same bin/server and unzip would ask before overwriting it.
      if (!skill) {
        const fs::path unpacked = folder() / "probe";
        shell(fmt::format("rm -rf '{0}' && unzip -q '{1}' -d '{0}'", unpacked.string(), (out / (name + ".zip")).string()));
        item.update({{"executable_relative_path", "bin/server"},
                     {"executable_sha256", sha256_hex(read_bytes(unpacked / "bin" / "server"))},
                     {"authenticode_signed", false},
                     {"publisher_policy", "observe"},
                     {"autostart", false}});
      }
      artifacts.push_back(std::move(item));
    }
  }

  // The payload is dumped to a string once, and that same string is both signed and encoded.
  // Dumping the JSON a second time for either use would make the signature depend on two dumps
  // being equal byte for byte.
  std::string envelope(const std::string& key_text) const {
    // Issued a minute back and expiring seven days ahead, so the present lies inside the span for
    // the whole run.
    const std::string payload =
        json{{"manifest_id", "m-bench"},
             {"manifest_version", 1},
             {"enterprise_id", "e1"},
             {"member_id", "u-1"},
             {"issued_at", *format_utc_timestamp(unix_seconds_now() - 60, 0)},
             {"expires_at", *format_utc_timestamp(unix_seconds_now() + 7 * 86400, 0)},
             {"artifacts", artifacts}}
            .dump();
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    // No length is asked for, since an Ed25519 signature always fills crypto_sign_BYTES.
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(payload.data()),
                         payload.size(), secret_key.data());
    // The key id is "ed25519-" and the first 8 bytes of the SHA-256 of the raw public key, as 16
    // hex digits. The two-digit format keeps a leading zero: a byte of 10 is written 0a.
    const auto digest = sha256(std::string_view(reinterpret_cast<const char*>(public_key.data()), 32));
    std::string key_id = "ed25519-";
    for (int i = 0; i < 8; ++i) key_id += fmt::format("{:02x}", digest[i]);
    (void)key_text;
    return json{{"contract_version", "signed-manifest-v2"},
                {"algorithm", "Ed25519"},
                {"key_id", key_id},
                {"payload", base64url_encode_unpadded(payload)},
                {"signature", base64url_encode_unpadded(std::string_view(
                                  reinterpret_cast<const char*>(signature.data()), signature.size()))}}
        .dump();
  }
};

// The reference: every archive fetched, hashed, unpacked and its files
// hashed; a script file of its own.
fs::path reference_script(const Organization& org, const fs::path& into) {
  const fs::path list = folder() / "urls.txt";
  std::ofstream out(list);
  for (const auto& url : org.urls) out << url << '\n';
  // Closed by hand, because bash reads the list while this function's caller goes on; the script's
  // own stream is a temporary that closes with its statement.
  out.close();
  const fs::path script = folder() / "reference.sh";
  // `set -e` stops at the first failed download or unpacking, which shell() then reports. $i
  // stands outside the single quotes so that bash expands it, and the doubled braces leave find
  // its {}. Archives are handled one after another.
  std::ofstream(script) << fmt::format(
      "set -e\nmkdir -p '{0}'\ni=0\nwhile read -r u; do\n  i=$((i+1))\n"
      "  curl -sS --fail --cacert '{1}' -o '{0}/'$i.zip \"$u\"\n  sha256sum '{0}/'$i.zip >/dev/null\n"
      "  unzip -q '{0}/'$i.zip -d '{0}/'$i\n  find '{0}/'$i -type f -exec sha256sum {{}} + >/dev/null\ndone < '{2}'\n",
      into.string(), org.fake.ca_file().string(), list.string());
  return script;
}

void BM_FirstSyncOf200ArtifactsAgainstCurlUnzipSha256sum(benchmark::State& state) {
  // Static, so the 200 archives are made and signed for once, however often the library calls this
  // function.
  static Organization org;
  double ours = 0, theirs = 0;
  int round = 0;
  for (auto _ : state) {
    const fs::path home = folder() / fmt::format("home-{}", round);
    {
      // The inner block ends the program's object before its home folder is removed below.
      // Starting it, saving the account and connecting come before the clock starts.
      bench::HeadlessProgram program(home);
      program.value("save_enterprise_account", {{"input", {{"email", "person@example.com"}, {"token", "acct-bench-token"}}}});
      program.value("connect_enterprise", {{"input", {{"enterpriseId", "e1"}}}});
      const auto start = std::chrono::steady_clock::now();
      const json synced = program.value("sync_enterprise_artifacts");
      const double our_time = bench::seconds_since(start);
      // A sync that brought fewer than the 200 artifacts must not count as a fast one.
      if (synced["status"] != "synced" || synced["artifactCount"] != kSkills + kBinaries)
        bench::fail("sync: " + synced.dump());
      ours += our_time;
      // Only our side goes to the library as the iteration's time; the reference's time is summed
      // in `theirs` and shown through the counters.
      state.SetIterationTime(our_time);
    }
    const fs::path into = folder() / fmt::format("curl-{}", round);
    const auto start = std::chrono::steady_clock::now();
    shell("bash '" + reference_script(org, into).string() + "'");
    theirs += bench::seconds_since(start);
    // Both trees go after the clock has been read. Each round also has folders of its own number,
    // so every sync is a first one and unzip finds nothing to overwrite.
    fs::remove_all(home);
    fs::remove_all(into);
    ++round;
  }
  // The ratio is of the sums over all rounds, not a mean of ratios: 6 s against 5 s gives 1.2.
  // `round` was raised at the end of each pass, so it now holds the number of rounds and serves as
  // the divisor for the averages.
  const double ratio = ours / theirs;
  state.counters["curl_unzip_sha256sum_s"] = theirs / round;
  state.counters["ratio"] = ratio;
  if (ratio > kGoal)
    bench::fail(fmt::format("the first sync takes {:.2f} times curl, unzip and sha256sum ({:.2f} s against {:.2f} s), goal {}",
                            ratio, ours / round, theirs / round, kGoal));
}
BENCHMARK(BM_FirstSyncOf200ArtifactsAgainstCurlUnzipSha256sum)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
