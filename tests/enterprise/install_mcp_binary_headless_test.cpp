// MCP servers the organization distributes as programs, through
// `morvane --headless`: the archive checked and unpacked into its immutable
// revision folder, the program checked by digest and by its publisher's
// signature, and the server row built so that the launch check accepts it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "app/chat_program.hpp"
#include "enterprise_program.hpp"
#include "install_test_support.hpp"
#include "utils/digest.hpp"

namespace morvane::enterprise::install_mcp_binary_headless_test {
namespace {

using app::testing::ChatProgram;
using app::testing::TempFolder;
using app::testing::data_folder;
using app::testing::read_beside;
using namespace enterprise::testing;
using nlohmann::json;

const fs::path kFakeServer = fs::path(MORVANE_FAKE_MCP_DIR) / "fake-mcp-stdio";

// The command is placed between single quotes, so it must not contain any itself. A failed
// ASSERT_EQ returns from this function only; SetUp goes on, but gtest then skips the test body
// because a fatal failure was recorded.
void shell(const std::string& command) {
  ASSERT_EQ(std::system(("bash -c '" + command + "' >/dev/null 2>&1").c_str()), 0) << command;
}

// Returns whatever the command printed, including its last newline, and an empty string when the
// pipe can't be opened. The exit status is dropped, so callers have to check the text.
std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Each test gets its own authority, publisher key, signature and archive, built with the openssl
// command line. The tests vary only the manifest item, so every case refers to the same served
// bytes.
class InstallMcpBinaryHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = scratch_.path() / "keys";
    fs::create_directories(keys_);
    const std::string k = keys_.string();
    // The authority needs CA:TRUE and keyCertSign, or a certificate chain ending in it would not
    // validate. Its key is left unencrypted so that the later signing commands don't ask for a
    // passphrase.
    shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + k + "/ca.key -out " + k +
          "/ca.pem -days 2 -subj /CN=Org-CA -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign");
    shell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + k + "/pub.key -out " + k +
          "/pub.csr -subj /CN=publisher");
    shell("openssl x509 -req -in " + k + "/pub.csr -CA " + k + "/ca.pem -CAkey " + k + "/ca.key -CAcreateserial -out " +
          k + "/pub.pem -days 2");
    // The digest covers the public key in DER form, not the certificate, so it would stay the same
    // if the certificate were reissued for the same key.
    spki_ = shell_output("openssl x509 -in " + k + "/pub.pem -pubkey -noout | openssl pkey -pubin -outform DER | "
                         "sha256sum | cut -c1-64");
    // 64 hex digits and the newline make 65. Any other length means a step of the pipeline failed.
    // The newline is then removed so that the value can go into a manifest.
    ASSERT_EQ(spki_.size(), 65u);
    spki_.pop_back();
    // One bundle: the fake's TLS authority and the publisher's.
    write_bytes(keys_ / "bundle.pem",
                read_bytes(org_.fake().ca_file()) + read_bytes(keys_ / "ca.pem"));
    program_ = read_bytes(kFakeServer);
    write_bytes(keys_ / "server", program_);
    // The signature is detached, so server.p7s doesn't hold the program and both files must be in
    // the archive. The -binary option keeps openssl from converting line endings, which would
    // change the signed bytes.
    shell("openssl cms -sign -binary -in " + k + "/server -signer " + k + "/pub.pem -inkey " + k +
          "/pub.key -outform DER -out " + k + "/server.p7s");
    archive_ = zip_of(scratch_.path(), {{"bin/server", program_}, {"bin/server.p7s", read_bytes(keys_ / "server.p7s")},
                                        {"README", "org server\n"}});
    url_ = org_.serve("/dl/server.zip", archive_);
  }

  // Replaces the authority file the organization offers with the joined bundle, so that the
  // program can check both the TLS connection and the publisher's certificate.
  std::vector<std::pair<std::string, std::string>> env() const {
    auto env = org_.env();
    for (auto& [name, value] : env)
      if (name == "MORVANE_TEST_CA_FILE") value = (keys_ / "bundle.pem").string();
    return env;
  }

  // The path carries spaces on purpose; the stored manifest is later expected to hold
  // "bin/server". The signed_binary flag changes only what the manifest declares, since the
  // archive contains the signature file in either case.
  json binary(const std::string& id, const std::string& policy, json expected_spki, bool signed_binary = true) {
    json item = archive_item(id, "mcp_binary", id, url_, archive_);
    item["executable_relative_path"] = " bin/server ";
    item["executable_sha256"] = sha256_hex(program_);
    item["authenticode_signed"] = signed_binary;
    item["publisher_policy"] = policy;
    item["expected_publisher_spki_sha256"] = std::move(expected_spki);
    return item;
  }

  std::string sql(const std::string& query) { return read_beside(home_, query); }
  std::string verdict(const std::string& id) {
    return sql("SELECT json_extract(manifest_json, '$.publisher_verification') FROM enterprise_artifacts WHERE "
               "artifact_id='" + id + "'");
  }

  TempFolder home_;
  TempFolder scratch_;
  Organization org_;
  fs::path keys_;
  std::string spki_;
  std::string program_;
  std::string archive_;
  std::string url_;
};

TEST_F(InstallMcpBinaryHeadless, AVerifiedBinaryInstallsAsAServerThatStartsAndRetirementEndsIt) {
  ChatProgram program(home_, env());
  connect_to_organization(program);
  // The right digest comes second and in upper case, so the install passes only if the whole list
  // is searched without regard to case.
  json item = binary("A", "required", json::array({std::string(64, 'b'), upper(spki_)}));
  // Without autostart the row is expected with enabled 0, and the server runs only after the
  // explicit start below.
  item["autostart"] = false;
  org_.publish(json::array({item}));
  const json synced = program.value("sync_enterprise_artifacts");
  ASSERT_EQ(synced["status"], "synced") << synced;

  const fs::path folder =
      data_folder(home_) / "files" / "enterprise" / "artifacts" / "mcp" / "A" / content_name_with_digest("1");
  EXPECT_EQ(sql("SELECT transport || '|' || stdio_launch_mode || '|' || command || '|' || enabled FROM mcp_servers "
                "WHERE id='enterprise-mcp-A'"),
            "stdio|executable|" + (folder / "bin" / "server").string() + "|0");
  EXPECT_EQ(read_bytes(folder / "bin" / "server"), program_);
  EXPECT_EQ(verdict("A"), "verified");
  EXPECT_EQ(sql("SELECT json_extract(manifest_json, '$.executable_relative_path') FROM enterprise_artifacts"),
            "bin/server");
  // The three files are the program, its signature and the README, so the record covers the whole
  // archive and not just the executable.
  EXPECT_EQ(sql("SELECT json_array_length(manifest_json, '$.installed_files') FROM enterprise_artifacts"), "3");

  const json started = program.ask("start_mcp_server", {{"id", "enterprise-mcp-A"}});
  ASSERT_EQ(started["ok"], true) << started;
  const std::string detail = started["value"]["detail"];
  ASSERT_THAT(detail, ::testing::MatchesRegex("Local process started \\(pid [0-9]+\\) - 2 tools discovered"));
  // Skips the four characters of "pid "; stoi then stops at the closing bracket, so "pid 4711) - 2
  // tools" gives 4711.
  const pid_t pid = std::stoi(detail.substr(detail.find("pid ") + 4));
  // Signal 0 delivers nothing and only reports whether the process exists.
  ASSERT_EQ(::kill(pid, 0), 0);

  org_.publish(json::array());
  ASSERT_EQ(program.value("sync_enterprise_artifacts")["status"], "synced");
  EXPECT_EQ(sql("SELECT count(*) FROM mcp_servers"), "0");
  // Waits at most 100 times 50 ms, about 5 seconds, because the process may end a little after the
  // sync has answered. A zombie still answers signal 0, so the loop also waits until the process
  // has been reaped.
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) ::usleep(50'000);
  EXPECT_NE(::kill(pid, 0), 0) << "the retired server still runs";
  program.stop();
  // Retiring a running server must not leave a debt message behind.
  EXPECT_EQ(program.child().stderr_text().find("retirement debt"), std::string::npos) << program.child().stderr_text();
}

TEST_F(InstallMcpBinaryHeadless, ContentAndPublisherDecideWhetherABinaryInstalls) {
  ChatProgram program(home_, env());
  connect_to_organization(program);
  struct Case {
    json item;
    std::string outcome;  // the refusal, or the verdict stored
  };
  // The first two cases use the "observe" policy, so their refusals come from the content and not
  // from the publisher: a wrong path or checksum is refused even under the lenient policy.
  json missing = binary("B", "observe", json::array());
  missing["executable_relative_path"] = "bin/nope";
  json changed = binary("B", "observe", json::array());
  changed["executable_sha256"] = std::string(64, 'c');
  const std::vector<Case> cases = {
      {missing, "Enterprise MCP binary 'B' did not contain executable 'bin/nope'"},
      {changed, "Enterprise MCP binary 'B' executable checksum did not match"},
      {binary("B", "required", json::array({std::string(64, 'b')})),
       "Enterprise MCP binary 'B' requires a verified approved publisher (status: publisher_mismatch)."},
      {binary("B", "required", json::array()),
       "Enterprise MCP binary 'B' requires a verified approved publisher (status: untrusted)."},
      {binary("B", "observe", json::array()), "untrusted"},
      {binary("B", "observe", json::array({spki_}), false), "unsigned"},
  };
  int revision = 0;
  for (const auto& c : cases) {
    json item = c.item;
    // The counter gives the cases revisions "1" to "6", so none of them is offered under a
    // revision that an earlier case has used.
    item["revision"] = std::to_string(++revision);
    org_.publish(json::array({item}));
    const json answer = program.ask("sync_enterprise_artifacts");
    // Refusals start with "Enterprise" and verdicts don't, which is how one string field serves
    // both. The last two cases install under "observe" and only have their verdict recorded.
    if (c.outcome.starts_with("Enterprise")) {
      EXPECT_EQ(answer["error"], c.outcome) << answer;
    } else {
      EXPECT_EQ(answer["ok"], true) << answer;
      EXPECT_EQ(verdict("B"), c.outcome);
    }
  }
  program.stop();
}

}  // namespace
}  // namespace morvane::enterprise::install_mcp_binary_headless_test
