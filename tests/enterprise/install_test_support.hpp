#pragma once

// What the installer tests share: archives made by python3's zipfile, the
// organization's signed manifest served by the enterprise fake with its
// downloads, and reads of what a sync left behind.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/headless_program.hpp"
#include "enterprise_fake/enterprise_fake.hpp"
#include "manifest_signer.hpp"
#include "utils/sha256.hpp"
#include "utils/time.hpp"

namespace morvane::enterprise::testing {

namespace fs = std::filesystem;

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A ZIP holding `files` (path in the archive, content), made in `scratch`.
inline std::string zip_of(const fs::path& scratch, const std::vector<std::pair<std::string, std::string>>& files) {
  static int made = 0;
  const fs::path folder = scratch / fmt::format("zip-{}", ++made);
  for (const auto& [name, content] : files) write_bytes(folder / "in" / name, content);
  const fs::path out = folder / "out.zip";
  const std::string command = fmt::format(
      "python3 -c \"import os,sys,zipfile\n"
      "root=sys.argv[1]\n"
      "with zipfile.ZipFile(sys.argv[2],'w',zipfile.ZIP_DEFLATED) as z:\n"
      "  for d,_,names in sorted(os.walk(root)):\n"
      "    for n in sorted(names):\n"
      "      p=os.path.join(d,n); z.write(p, os.path.relpath(p, root))\" '{}' '{}'",
      (folder / "in").string(), out.string());
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_bytes(out);
}

inline std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A skill archive whose SKILL.md names `name`.
inline std::string skill_archive(const fs::path& scratch, const std::string& name,
                                 std::vector<std::pair<std::string, std::string>> more = {}) {
  more.insert(more.begin(), {"SKILL.md", "---\nname: " + name + "\ndescription: Notes of the team\n---\nBody\n"});
  return zip_of(scratch, more);
}

inline std::string timestamp_in(std::int64_t seconds) { return *format_utc_timestamp(unix_seconds_now() + seconds, 0); }

// An item of an archive served at `path` by the fake.
inline nlohmann::json archive_item(const std::string& id, const std::string& kind, const std::string& name, const std::string& url,
                         const std::string& archive) {
  return {{"id", id},       {"kind", kind},
          {"name", name},   {"revision", "1"},
          {"download_url", url}, {"archive_sha256", sha256_hex(archive)},
          {"archive_size_bytes", archive.size()}};
}

// The enterprise fake answering a signed manifest of "e1", each publish a
// newer version.
class Organization {
 public:
  Organization() { fake_.set_account("person@example.com", "acct-Zq-token"); }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"MORVANE_TEST_SERVICE_ORIGINS", fake_.origins()},
            {"MORVANE_TEST_CA_FILE", fake_.ca_file().string()},
            {"MORVANE_TEST_ENTERPRISE_MANIFEST_KEYS", signer_.key_text()}};
  }
  void publish(nlohmann::json artifacts) {
    const nlohmann::json manifest = {{"manifest_id", "m1"},          {"manifest_version", ++version_},
                           {"enterprise_id", "e1"},        {"member_id", "u-1"},
                           {"issued_at", timestamp_in(-60)}, {"expires_at", timestamp_in(86400)},
                           {"artifacts", std::move(artifacts)}};
    fake_.set_manifest(signer_.envelope_json(manifest.dump()));
  }
  // Serves `bytes` at `path`; its URL.
  std::string serve(const std::string& path, const std::string& bytes) {
    fake_.serve(path, morvane::testing::ScriptedResponse::text(200, bytes, "application/zip").with_length());
    return fake_.base_url() + path;
  }
  morvane::testing::FakeEnterpriseServer& fake() { return fake_; }

 private:
  morvane::testing::FakeEnterpriseServer fake_;
  Signer signer_;
  std::uint64_t version_ = 0;
};

// Connects a program (anything with ask()) to "e1".
template <class P>
void connect_to_organization(P& program) {
  ASSERT_EQ(program.ask("save_enterprise_account",
                        {{"input", {{"email", "person@example.com"}, {"token", "acct-Zq-token"}}}})["ok"],
            true);
  ASSERT_EQ(program.ask("connect_enterprise", {{"input", {{"enterpriseId", "e1"}}}})["ok"], true);
}

// Names below a folder, "/" separated and sorted, folders included.
inline std::vector<std::string> tree_of(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  if (!fs::exists(folder, error)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    names.push_back(entry.path().lexically_relative(folder).generic_string());
  std::ranges::sort(names);
  return names;
}

inline nlohmann::json receipt_entry(const std::string& path, const std::string& content) {
  return {{"path", path}, {"size_bytes", content.size()}, {"sha256", sha256_hex(content)}};
}

}  // namespace morvane::enterprise::testing
