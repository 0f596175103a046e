// An enterprise-managed "executable" server starts only while its trust, its
// installed files, its command, its checksum and, when required, its
// publisher's signature hold. Rows are seeded with the sqlite3 tool while the
// program runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/headless_program.hpp"
#include "mcp_headless_support.hpp"
#include "utils/sha256.hpp"
#include "utils/time.hpp"

namespace morvane::mcp::mcp_managed_sandbox_headless_test {
namespace {

using app::testing::ChatProgram;
using app::testing::TempFolder;
using app::testing::data_folder;
using nlohmann::json;
namespace fs = std::filesystem;

// The tests run a copy of this program, so they can add files and signatures around it without
// touching the original.
const fs::path kFake = fs::path(MORVANE_FAKE_MCP_DIR) / "fake-mcp-stdio";

// The command is placed inside double quotes and passes through two shells, so it must not contain
// double quotes or characters that the outer shell expands. A failed assertion here returns only
// from this function and marks the test failed.
void shell(const std::string& command) {
  ASSERT_EQ(std::system(("bash -c \"" + command + "\" >/dev/null 2>&1").c_str()), 0) << command;
}

// Doubles each single quote, as SQL literals require: it's becomes 'it''s'.
std::string sql_text(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return quoted + "'";
}

// Sets up one managed server with the records that vouch for it: an active connection, an
// installed artifact tied to the server's id, and a manifest describing the files on disk. Each
// test then breaks one of these and expects the matching refusal.
class McpManagedSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = home_.path() / "F";
    exe_ = folder_ / "bin" / "fake-mcp-stdio";
    fs::create_directories(exe_.parent_path());
    fs::copy_file(kFake, exe_);
    const std::string k = (home_.path() / "keys").string();
    fs::create_directories(k);
    // A throwaway authority signs the publisher's certificate. The program is told of it through
    // an environment variable, so it has to exist before the program starts.
    shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + k + "/ca.key -out " + k +
          "/ca.pem -days 2 -subj /CN=Test-CA -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign");
    shell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + k + "/pub.key -out " + k +
          "/pub.csr -subj /CN=publisher");
    shell("openssl x509 -req -in " + k + "/pub.csr -CA " + k + "/ca.pem -CAkey " + k + "/ca.key -CAcreateserial -out " +
          k + "/pub.pem -days 2");
    program_.emplace(home_, std::vector<std::pair<std::string, std::string>>{{"MORVANE_TEST_CA_FILE", k + "/ca.pem"}});
    const json config = {{"name", "managed"}, {"transport", "stdio"}, {"stdioLaunchMode", "executable"},
                         {"command", exe_.string()}, {"enabled", true}};
    // The id comes from the program and is needed for the artifact row's local_id, so the server
    // is saved before the rows are seeded.
    id_ = program_->value("save_mcp_server", {{"config", config}})["id"];
    sql("INSERT INTO enterprise_connections (id, enterprise_id, enterprise_name, enterprise_user_id, email, role, status, "
        "last_sync_at, updated_at) VALUES ('active', 'ent-1', 'Org', 'u-1', 'u@org.test', 'member', 'active', " +
        sql_text(ago(std::chrono::minutes(1))) + ", '2026-01-01T00:00:00Z')");
    sql("INSERT INTO enterprise_artifacts (artifact_id, enterprise_id, kind, revision, name, local_kind, local_id, "
        "folder_path, manifest_json, status, updated_at) VALUES ('art-1', 'ent-1', 'mcp', '1', 'managed', 'mcp', " +
        sql_text(id_) + ", " + sql_text(folder_.string()) + ", '{}', 'installed', '2026-01-01T00:00:00Z')");
    // Replaces the '{}' manifest inserted above with one that matches the folder.
    install("observe", "verified");
  }
  void TearDown() override {
    // The program is empty if setup ended before it was created.
    if (program_) program_->stop();
  }

  // The statement goes through a file because its quotes would not survive the two shells. The
  // running program uses the same database, so sqlite3 waits up to 5 seconds for a lock instead of
  // failing at once.
  void sql(const std::string& statement) {
    const fs::path script = home_.path() / "seed.sql";
    std::ofstream(script) << ".timeout 5000\n" << statement << ";\n";
    shell("sqlite3 " + (data_folder(home_) / "morvane-v05.sqlite").string() + " < " + script.string());
  }
  // Returns only the first line of the result, or an empty string if there is none.
  std::string sql_value(const std::string& query) {
    const fs::path out = home_.path() / "out.txt";
    const fs::path script = home_.path() / "query.sql";
    std::ofstream(script) << ".timeout 5000\n" << query << ";\n";
    std::system(("sqlite3 " + (data_folder(home_) / "morvane-v05.sqlite").string() + " < " + script.string() + " > " +
                 out.string())
                    .c_str());
    std::ifstream in(out);
    std::string value;
    std::getline(in, value);
    return value;
  }
  static std::string ago(std::chrono::nanoseconds age) {
    return *format_utc_timestamp(std::chrono::system_clock::now() - age);
  }

  // The manifest item of the folder as it is now: its receipt, the program's
  // checksum (or `sha256`), the publisher policy and verdict.
  void install(const std::string& policy, const std::string& verification, std::optional<std::string> sha256 = {}) {
    // The receipt lists every regular file in the folder, including a signature, so this has to
    // run again after sign() or the new file counts as extra.
    json files = json::array();
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder_))
      if (entry.is_regular_file()) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    for (const fs::path& path : paths)
      files.push_back({{"path", path.lexically_relative(folder_).string()},
                       {"sha256", *file_sha256_hex(path)},
                       {"size_bytes", fs::file_size(path)}});
    const json item = {{"executable_relative_path", "bin/fake-mcp-stdio"},
                       {"executable_sha256", sha256.value_or(*file_sha256_hex(exe_))},
                       {"installed_files", files},
                       {"publisher_policy", policy},
                       {"publisher_verification", verification}};
    // There is a single artifact row, so no WHERE is needed. The status is reset too, clearing the
    // "error" that an earlier refusal stored.
    sql("UPDATE enterprise_artifacts SET manifest_json = " + sql_text(item.dump()) + ", status = 'installed'");
  }
  // The signature is written next to the managed program whatever file is signed, so signing
  // another file yields a signature that does not fit. The -binary option keeps openssl from
  // converting line endings, so the exact bytes are signed.
  void sign(const fs::path& what) {
    const std::string k = (home_.path() / "keys").string();
    shell("openssl cms -sign -binary -in " + what.string() + " -signer " + k + "/pub.pem -inkey " + k +
          "/pub.key -outform DER -out " + exe_.string() + ".p7s");
  }
  json start() { return program_->ask("start_mcp_server", {{"id", id_}}); }
  // A refusal is checked twice: in the answer to the caller and in the artifact row, where it must
  // be stored as the last error.
  void expect_refused(const std::string& text) {
    EXPECT_EQ(start()["error"], text);
    EXPECT_EQ(sql_value("SELECT status || '|' || last_error FROM enterprise_artifacts"), "error|" + text);
  }
  void expect_runs() {
    const json answer = start();
    EXPECT_EQ(answer["ok"], true) << answer;
    EXPECT_THAT(answer["value"]["detail"].get<std::string>(),
                ::testing::MatchesRegex("Local process started \\(pid [0-9]+\\) - 2 tools discovered"));
    // Stopped again so that the next start launches the program anew and repeats the checks.
    program_->value("stop_mcp_server", {{"id", id_}});
  }

  // Members are destroyed in reverse order, so the home folder outlives the program that uses it.
  TempFolder home_;
  fs::path folder_, exe_;
  std::optional<ChatProgram> program_;
  std::string id_;
};

TEST_F(McpManagedSandbox, TrustFilesCommandAndChecksumMustHold) {
  // One minute inside the 72-hour limit; the refusal below is one second past it.
  sql("UPDATE enterprise_connections SET last_sync_at = " +
      sql_text(ago(std::chrono::hours(71) + std::chrono::minutes(59))));
  expect_runs();  // unsigned under "observe"
  EXPECT_TRUE(fs::is_empty(data_folder(home_) / "mcp" / id_ / "bin"));

  sql("UPDATE enterprise_connections SET last_sync_at = " + sql_text(ago(std::chrono::hours(72) + std::chrono::seconds(1))));
  expect_refused("Managed resource exceeded the 72-hour offline trust grace period; reconnect and sync before use.");
  // Each broken condition is restored before the next is tried, so that every refusal has a single
  // cause.
  sql("UPDATE enterprise_connections SET last_sync_at = " + sql_text(ago(std::chrono::minutes(1))));

  std::ofstream(folder_ / "extra.txt") << "x";
  expect_refused(
      "Managed resource files are missing, extra, or modified; execution is blocked until the next successful "
      "enterprise sync.");
  fs::remove(folder_ / "extra.txt");

  fs::create_symlink(exe_, folder_ / "l");
  expect_refused("Managed resource contains a symbolic link '" + (folder_ / "l").string() + "'.");
  fs::remove(folder_ / "l");

  // This names the same file, but the path is not the recorded one, so it is refused.
  sql("UPDATE mcp_servers SET command = " + sql_text(folder_.string() + "/bin/../bin/fake-mcp-stdio"));
  expect_refused("Managed MCP command path does not match its immutable artifact.");
  // A trailing slash is tolerated: the refusal that follows is about the checksum, and the last
  // start succeeds with this command still set.
  sql("UPDATE mcp_servers SET command = " + sql_text(exe_.string() + "/"));
  // A well-formed digest that is wrong. The receipt still holds the file's true digest, so only
  // the check of the executable's own checksum can fail.
  install("observe", "verified", std::string(64, 'a'));
  expect_refused("Managed MCP executable changed after installation.");

  // The digest is compared without regard to letter case, so an upper-case one is accepted.
  install("observe", "verified", [&] {
    std::string upper = *file_sha256_hex(exe_);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  }());
  expect_runs();
}

TEST_F(McpManagedSandbox, ARequiredPublisherMustSignTheExactBytes) {
  const std::string refusal = "Windows did not trust the Authenticode signature for '" + exe_.string() + "': 0x";
  // No signature file exists yet, and the recorded "verified" does not make up for that under the
  // "required" policy.
  install("required", "verified");
  expect_refused(refusal + "800b0100");

  // Lies outside the managed folder, so it does not count as an extra file.
  const fs::path other = home_.path() / "other";
  std::ofstream(other) << "other bytes";
  sign(other);
  install("required", "verified");
  expect_refused(refusal + "80096010");

  sign(exe_);
  // The signature now fits, but the recorded verdict alone is enough to refuse. Only the verdict
  // differs in the next install, which runs.
  install("required", "untrusted");
  expect_refused("Managed MCP publisher is not verified by the required policy.");
  install("required", "verified");
  expect_runs();
}

}  // namespace
}  // namespace morvane::mcp::mcp_managed_sandbox_headless_test
